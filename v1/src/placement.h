// SPDX-License-Identifier: MIT
// Where an overlay sits on a stream and how large it is: what the application gives for an
// overlay, what the redraw works out for a pair, and what a service-side overlay was made with.
#pragma once

#include "tessra.h"

#include <cstdint>

namespace tessra {

struct Placement {
    tessra_anchor anchor = TESSRA_ANCHOR_TOPLEFT;
    tessra_pos_type pos_type = TESSRA_POS_RELATIVE;
    float x = 0.0f;
    float y = 0.0f;
    int32_t width = 0;
    int32_t height = 0;
    int32_t z_order = 0;
};

} // namespace tessra
