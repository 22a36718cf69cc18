// SPDX-License-Identifier: MIT
// Comparison of a composed frame with a reference picture, for regression tests of an
// application's overlays: per channel with a tolerance, counting the pixels that differ.
// Pure functions over cairo image surfaces; no bus.
#pragma once

#include "frame_source.h"

#include <cairo.h>
#include <glib.h>

#include <cstdint>
#include <string>

namespace tessra::virtcam {

// A pixel as a PNG file holds it: straight (not premultiplied) alpha.
struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct FrameComparison {
    int width = 0, height = 0; // the frame's size
    int reference_width = 0, reference_height = 0;
    // Pixels of which some channel differs by more than the tolerance (0 when the sizes differ:
    // nothing is compared then).
    uint64_t differing = 0;
    int first_x = -1, first_y = -1; // the first of them in reading order
    Rgba first_frame, first_reference;
    int largest_difference = 0; // the largest channel difference anywhere

    bool same_size() const { return width == reference_width && height == reference_height; }
    uint64_t pixels() const { return static_cast<uint64_t>(width) * height; }
};

// A PNG file read into a new CAIRO_FORMAT_ARGB32 surface, whatever its colour type and depth.
SurfacePtr load_png(const std::string &path, GError **error);

// Unpremultiplied channels of an ARGB32 or RGB24 image surface's pixel.
Rgba pixel_at(cairo_surface_t *surface, int x, int y);

// Compares two image surfaces channel by channel, straight alpha: a pixel differs when any of
// r, g, b, a differs by more than `tolerance`.
FrameComparison compare_frames(cairo_surface_t *frame, cairo_surface_t *reference, int tolerance);

// A picture of the difference, of the frame's size: the frame dimmed to a third over black,
// and every differing pixel, and every pixel outside the reference, in opaque magenta.
SurfacePtr difference_image(cairo_surface_t *frame, cairo_surface_t *reference, int tolerance);

} // namespace tessra::virtcam
