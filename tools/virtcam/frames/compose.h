// SPDX-License-Identifier: MIT
// Composition of a stream's frame: a test pattern with every submitted overlay placed on it.
// Pure functions over plain records; no D-Bus, no service state.
#pragma once

#include "image.h"
#include "scene.h"

#include <cairo.h>
#include <glib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessra::virtcam {

// Where an overlay's top-left corner lands on the stream, in stream pixels.
struct Placement {
    int x = 0;
    int y = 0;
    bool valid = false; // false when "Position" cannot be read
};
Placement place_overlay(const StreamGeometry &stream, const OverlayImage &overlay);

// A new CAIRO_FORMAT_ARGB32 surface of the stream's size: the scene's frame (when `scene`
// holds pixels of the stream's size) or else the deterministic test pattern of the stream,
// then every overlay in rising "ZIndex" (then `order`), clipped to the frame.
// The caller owns the surface.
cairo_surface_t *compose_frame(const StreamGeometry &stream,
                               const std::vector<const OverlayImage *> &overlays,
                               const SceneFrame *scene = nullptr);

// The test pattern alone, drawn into an ARGB32 surface of the stream's size.
void draw_test_pattern(cairo_surface_t *surface, int stream_id);

// Unpremultiplied ARGB of one overlay pixel after palette expansion (for tests and diffs).
// Pixelated palette entries report their palette colour here.
uint32_t overlay_pixel_argb(const OverlayImage &overlay, int x, int y);

gboolean write_png(cairo_surface_t *surface, const std::string &path, GError **error);

} // namespace tessra::virtcam
