// SPDX-License-Identifier: MIT
// The live view's cost figures script (GET /costs.js), which reads GET /costs.json.
#pragma once

namespace tessra::virtcam {

extern const char kCostsScript[];

} // namespace tessra::virtcam
