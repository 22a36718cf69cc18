// SPDX-License-Identifier: MIT
// The live view's cost figures script (GET /costs.js), which reads GET /costs.json.
#pragma once

#include "http_page.h"

namespace tessra::virtcam {

extern const PageFile kCostsScript; // costs.js

} // namespace tessra::virtcam
