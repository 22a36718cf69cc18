// SPDX-License-Identifier: MIT
#include "scene.h"

#include <algorithm>

namespace tessra::bench {

// The box covers 10% to 90% of the width and 10% to 60% of the height, with the text's baseline at
// 85%. Antialiasing and operator are the caller's to set.
void draw_scene(cairo_t *cr, int width, int height) {
    cairo_set_source_rgba(cr, 0.1, 0.5, 0.9, 0.75);
    cairo_rectangle(cr, width * 0.1, height * 0.1, width * 0.8, height * 0.5);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1.0, 1.0, 1.0, 1.0);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    // A height of 64 gives about 10.7, 30 is raised to 8 and 480 is held at 48.
    cairo_set_font_size(cr, std::clamp(height / 6.0, 8.0, 48.0));
    cairo_move_to(cr, width * 0.1, height * 0.85);
    cairo_show_text(cr, "CAM 1  12:34:56");
}

// Rounds up in place: 100 x 50 becomes 128 x 64 for the 1-bit palette.
void rounded_size(tessra_color_space color_space, int *width, int *height) {
    int wstep = 2, hstep = 2;
    if (color_space == TESSRA_CS_PALETTE_4BIT)
        wstep = 8;
    else if (color_space == TESSRA_CS_PALETTE_1BIT)
        wstep = hstep = 32;
    *width = (*width + wstep - 1) / wstep * wstep;
    *height = (*height + hstep - 1) / hstep * hstep;
}

cairo_format_t surface_format(tessra_color_space color_space) {
    switch (color_space) {
    case TESSRA_CS_PALETTE_4BIT:
        return CAIRO_FORMAT_A8;
    case TESSRA_CS_PALETTE_1BIT:
        return CAIRO_FORMAT_A1;
    default:
        return CAIRO_FORMAT_ARGB32;
    }
}

// One A8 byte holds two 4-bit pixels, so the surface is half as wide as the overlay.
int surface_width(tessra_color_space color_space, int width) {
    return color_space == TESSRA_CS_PALETTE_4BIT ? width / 2 : width;
}

// Expects a size from rounded_size(), which makes the palette divisions exact. The casts come
// before the product so that it is not computed as an int.
size_t buffer_bytes(tessra_color_space color_space, int width, int height) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    switch (color_space) {
    case TESSRA_CS_PALETTE_4BIT:
        return pixels / 2;
    case TESSRA_CS_PALETTE_1BIT:
        return pixels / 8;
    default:
        return pixels * 4;
    }
}

void prepare_context(cairo_t *cr, tessra_color_space color_space) {
    // Lets the scene be drawn in overlay coordinates on the half-width surface.
    if (color_space == TESSRA_CS_PALETTE_4BIT)
        cairo_scale(cr, 0.5, 1.0);
    // Without antialiasing, shape edges are not blended into in-between values, which in a palette
    // format would be other indices.
    cairo_set_antialias(cr, color_space == TESSRA_CS_ARGB32 ? CAIRO_ANTIALIAS_DEFAULT
                                                            : CAIRO_ANTIALIAS_NONE);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
}

const char *color_space_name(tessra_color_space color_space) {
    switch (color_space) {
    case TESSRA_CS_PALETTE_4BIT:
        return "palette4";
    case TESSRA_CS_PALETTE_1BIT:
        return "palette1";
    default:
        return "argb32";
    }
}

} // namespace tessra::bench
