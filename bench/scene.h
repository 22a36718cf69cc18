// SPDX-License-Identifier: MIT
// The fixed scene every redraw benchmark draws, and the cairo set-up the library makes for
// each colour space, so that the library and the hand-written floor draw the same pixels.
#pragma once

#include "tessra.h"

#include <cairo.h>

#include <cstddef>

namespace tessra::bench {

// A filled box and a line of text, in overlay coordinates (width x height).
void draw_scene(cairo_t *cr, int width, int height);

// The size the library draws a width x height overlay at without scaling: rounded up to the
// colour space's steps (2 x 2, 8 x 2, 32 x 32).
void rounded_size(tessra_color_space color_space, int *width, int *height);

// The image surface the library draws a width x height overlay of the colour space on.
cairo_format_t surface_format(tessra_color_space color_space);
int surface_width(tessra_color_space color_space, int width);
// Bytes of one service buffer of the overlay.
size_t buffer_bytes(tessra_color_space color_space, int width, int height);
// The scale and antialiasing the library sets on a new drawing context.
void prepare_context(cairo_t *cr, tessra_color_space color_space);

const char *color_space_name(tessra_color_space color_space);

} // namespace tessra::bench
