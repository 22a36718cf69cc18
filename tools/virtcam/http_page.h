// SPDX-License-Identifier: MIT
// The live view's page and script, served as they stand.
#pragma once

namespace tessra::virtcam {

extern const char kLiveViewHtml[];
extern const char kLiveViewScript[];

} // namespace tessra::virtcam
