// SPDX-License-Identifier: MIT
// Composition of a stream's frame: a test pattern with every submitted overlay placed on it.
// Pure functions over plain records; no D-Bus, no service state.
#pragma once

#include "scene.h"

#include <cairo.h>
#include <glib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessra::virtcam {

class PixelSource; // buffers.h

enum class PixelFormat { Argb32, Palette4, Palette1 };

// "argb32", "palette4" or "palette1", as the live view and the cost report name them.
const char *pixel_format_name(PixelFormat format);

struct PaletteEntry {
    uint8_t a = 0, r = 0, g = 0, b = 0;
    bool pixelate = false;
};

// One overlay as the service shows it on a stream. The camera publishes one per submission
// (and a new one, with the same pixels, when the overlay's properties or the stream's layout
// change) and never changes it afterwards.
struct OverlayImage {
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::Argb32;
    // The stream's "Q7ARGBSwap" layout: bytes A,R,G,B per pixel, the high nibble / the most
    // significant bit first. Without it: native little-endian ARGB32 words (bytes B,G,R,A,
    // premultiplied as cairo writes them), the low nibble / the least significant bit first.
    bool swapped = false;
    std::vector<uint8_t> pixels; // the last submitted buffer, exactly as submitted (no `source`)
    // Where the pixels are instead, read when first looked at (the camera's images).
    std::shared_ptr<const PixelSource> source;
    std::vector<PaletteEntry> palette; // palette in force for this overlay (palette formats)
    // Properties as the overlay service holds them: "Position", "AnchorPoint", "ZIndex",
    // "Reference", "Size", ... (CreateOverlay dictionary, updated by SetProperties).
    std::map<std::string, std::string> properties;
    uint64_t order = 0; // creation order; breaks ties of equal "ZIndex"
    uint64_t image = 0; // the camera's number of the submission (OverlayInfo::image)
    // A number no other image published by the camera had: what a frame's key counts.
    uint64_t revision = 0;

    // The pixels: `source`'s (read on first use, on the caller's thread), else `pixels`.
    const std::vector<uint8_t> &bytes() const;
};

struct StreamGeometry {
    int stream_id = 0;
    int width = 0; // the stream's resolution
    int height = 0;
    int source_width = 0; // the camera source's resolution ("Reference" "source")
    int source_height = 0;
};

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
