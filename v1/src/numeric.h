// SPDX-License-Identifier: MIT
// Conversions of application and service numbers that must stay in range.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tessra {

// Truncates towards zero like a C cast, but saturates instead of overflowing; NaN gives 0.
inline int32_t truncate_to_int32(double v) {
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

} // namespace tessra
