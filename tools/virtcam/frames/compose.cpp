// SPDX-License-Identifier: MIT
// Composition of a stream's frame.
//
// What a composed frame shows, so that a test or a user can predict every pixel:
//
// The test pattern (draw_test_pattern), fully opaque and a pure function of the frame size
// and the stream id (written pixel by pixel, so no font or gradient code of the host shows):
//   - rows 0 .. 2H/3 - 1: a horizontal hue sweep, red at x = 0 through yellow, green, cyan,
//     blue and magenta back towards red at the right edge (hue = x * 1536 / W in 256 steps
//     per sixth);
//   - the rows below: a grey ramp from black at x = 0 to white at x = W - 1;
//   - a 1-pixel grid on every column and row that is a multiple of 64 (0, 64, 128, ...),
//     drawn as the inverse (255 - c per channel) of the pixel under it;
//   - the stream id in decimal, as white 5x7 block digits on a black box whose top-left
//     corner is (8, 8); one digit cell is max(1, min(W, H) / 128) pixels square.
//
// Overlay pixels (OverlayImage::bytes(), rows without gaps, a row is `width` pixels, pixel
// p = y * width + x counted through the whole image):
//   - Argb32: 4 bytes a pixel, premultiplied. Not swapped: bytes B, G, R, A (a little-endian
//     0xAARRGGBB word); swapped: bytes A, R, G, B. A colour channel above its alpha is cut
//     to the alpha.
//   - Palette4: pixel p is in byte p / 2; the first pixel of a byte is its low nibble, or its
//     high nibble when swapped.
//   - Palette1: pixel p is in byte p / 8; the first pixel of a byte is bit 0, or bit 7 when
//     swapped.
//   - A pixel whose bytes are not all inside `pixels` is transparent; nothing past the end
//     of the vector is read.
//   - A palette index selects `palette[index]`, whose a, r, g, b are straight alpha; an index
//     outside the palette is transparent. An entry with `pixelate` shows the frame under it
//     pixelated: the average (rounded) of the 16x16 block of the frame, aligned to the
//     frame's origin and cut at its edges, taken from the frame as it stands before this
//     overlay is drawn, blended with the entry's alpha.
//
// Placement (place_overlay); any property below that is needed and missing or unreadable
// leaves the placement invalid and the overlay undrawn:
//   - "Position" "topleft", "topright", "bottomleft", "bottomright": flush in that corner;
//     "AnchorPoint" and "Reference" play no part.
//   - "Position" "XxY" (two decimal numbers joined by 'x', as "%lfx%lf" or "%dx%d" print
//     them; finite, either may be negative) gives an anchor point:
//       "Reference" "channel" (or no "Reference"): ((x + 1) / 2 * W, (y + 1) / 2 * H);
//       "Reference" "source": (x * W / source_width, y * H / source_height), where a source
//       size of 0 stands for the stream's own size.
//     "AnchorPoint" "topleft" (or no "AnchorPoint") puts the overlay's top-left corner on the
//     anchor point, "center" its centre (the anchor point minus half the overlay's size).
//   - The top-left corner is then rounded to the nearest pixel, halves upwards (floor(v +
//     0.5)), and kept within +-2^30 pixels, far off any frame.
//
// Composition (compose_frame): the scene's frame when one of the stream's size is given
// (copied as it is), or else the test pattern; then every overlay with a valid placement
// and a non-empty size, in ascending "ZIndex" (decimal text; missing or unreadable counts as
// 0), equal "ZIndex" in ascending `order`, equal both in the order given. Each is drawn 1:1
// at its placement with the OVER operator; what lies outside the frame is dropped.

#include "compose.h"

#include "buffers.h"
#include "glib_ptr.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>

namespace tessra::virtcam {

namespace {

using SurfacePtr = tessra::CairoSurfacePtr;
using ContextPtr = tessra::CairoPtr;

constexpr int kGridStep = 64;
constexpr int kPixelateBlock = 16;
constexpr double kCoordinateLimit = 1073741824.0; // 2^30

// a * b / 255, rounded, for a and b in 0..255.
uint32_t mul_div255(uint32_t a, uint32_t b) {
    uint32_t t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

uint32_t pack(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
    return (a << 24) | (r << 16) | (g << 8) | b;
}

uint32_t premultiply(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
    return pack(a, mul_div255(r, a), mul_div255(g, a), mul_div255(b, a));
}

// Raw view of an ARGB32 image surface; empty unless the surface is one.
struct Pixels {
    unsigned char *data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;

    uint32_t *row(int y) const {
        return reinterpret_cast<uint32_t *>(data + static_cast<ptrdiff_t>(y) * stride);
    }
};

Pixels image_pixels(cairo_surface_t *surface) {
    Pixels pixels;
    if (surface == nullptr || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) {
        return pixels;
    }
    cairo_format_t format = cairo_image_surface_get_format(surface);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) {
        return pixels;
    }
    cairo_surface_flush(surface);
    pixels.data = cairo_image_surface_get_data(surface);
    pixels.width = cairo_image_surface_get_width(surface);
    pixels.height = cairo_image_surface_get_height(surface);
    pixels.stride = cairo_image_surface_get_stride(surface);
    if (pixels.data == nullptr) {
        pixels = Pixels();
    }
    return pixels;
}

// --- test pattern -----------------------------------------------------------------------

// 5x7 digits, one row a byte, bit 4 the leftmost column. Index 10 is the minus sign.
constexpr uint8_t kGlyphs[11][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}, // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}, // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}, // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}, // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}, // 9
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}, // -
};
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kLabelOrigin = 8;

uint32_t hue_colour(int x, int width) {
    // 6 sixths of 256 steps across the width; x < width keeps it below 1536.
    int hue = static_cast<int>(static_cast<int64_t>(x) * 1536 / width);
    uint32_t f = static_cast<uint32_t>(hue % 256);
    switch (hue / 256) {
    case 0:
        return pack(255, 255, f, 0);
    case 1:
        return pack(255, 255 - f, 255, 0);
    case 2:
        return pack(255, 0, 255, f);
    case 3:
        return pack(255, 0, 255 - f, 255);
    case 4:
        return pack(255, f, 0, 255);
    default:
        return pack(255, 255, 0, 255 - f);
    }
}

uint32_t grey_colour(int x, int width) {
    uint32_t v = width > 1 ? static_cast<uint32_t>(static_cast<int64_t>(x) * 255 / (width - 1)) : 0;
    return pack(255, v, v, v);
}

void fill_rect(const Pixels &pixels, int64_t x0, int64_t y0, int64_t w, int64_t h,
               uint32_t colour) {
    int64_t left = std::max<int64_t>(x0, 0);
    int64_t top = std::max<int64_t>(y0, 0);
    int64_t right = std::min<int64_t>(x0 + w, pixels.width);
    int64_t bottom = std::min<int64_t>(y0 + h, pixels.height);
    for (int64_t y = top; y < bottom; ++y) {
        uint32_t *row = pixels.row(static_cast<int>(y));
        for (int64_t x = left; x < right; ++x) {
            row[x] = colour;
        }
    }
}

void draw_label(const Pixels &pixels, int stream_id) {
    char text[16];
    int length = g_snprintf(text, sizeof text, "%d", stream_id);
    int cell = std::max(1, std::min(pixels.width, pixels.height) / 128);
    // One cell of margin around the digits, one cell between them.
    int64_t box_w = (static_cast<int64_t>(length) * (kGlyphWidth + 1) + 1) * cell;
    int64_t box_h = static_cast<int64_t>(kGlyphHeight + 2) * cell;
    fill_rect(pixels, kLabelOrigin, kLabelOrigin, box_w, box_h, pack(255, 0, 0, 0));
    for (int i = 0; i < length; ++i) {
        const uint8_t *glyph = kGlyphs[text[i] == '-' ? 10 : text[i] - '0'];
        int64_t gx = kLabelOrigin + (static_cast<int64_t>(i) * (kGlyphWidth + 1) + 1) * cell;
        int64_t gy = kLabelOrigin + cell;
        for (int row = 0; row < kGlyphHeight; ++row) {
            for (int col = 0; col < kGlyphWidth; ++col) {
                if (glyph[row] & (0x10 >> col)) {
                    fill_rect(pixels, gx + static_cast<int64_t>(col) * cell,
                              gy + static_cast<int64_t>(row) * cell, cell, cell,
                              pack(255, 255, 255, 255));
                }
            }
        }
    }
}

// --- overlay pixels ---------------------------------------------------------------------

// One overlay pixel: premultiplied colour, and for palette formats the entry it came from.
struct Texel {
    uint32_t premultiplied = 0;
    const PaletteEntry *entry = nullptr;
};

// Pixel `p` of `overlay`, whose bytes are `bytes` (OverlayImage::bytes()).
Texel read_texel(const OverlayImage &overlay, const std::vector<uint8_t> &bytes, uint64_t p) {
    Texel texel;
    if (overlay.format == PixelFormat::Argb32) {
        if (p >= bytes.size() / 4) {
            return texel;
        }
        const uint8_t *px = bytes.data() + p * 4;
        uint32_t a, r, g, b;
        if (overlay.swapped) {
            a = px[0], r = px[1], g = px[2], b = px[3];
        } else {
            b = px[0], g = px[1], r = px[2], a = px[3];
        }
        texel.premultiplied = pack(a, std::min(r, a), std::min(g, a), std::min(b, a));
        return texel;
    }

    unsigned index = 0;
    if (overlay.format == PixelFormat::Palette4) {
        if (p / 2 >= bytes.size()) {
            return texel;
        }
        uint8_t byte = bytes[p / 2];
        bool first = (p % 2) == 0;
        bool low = overlay.swapped ? !first : first;
        index = low ? (byte & 0x0F) : (byte >> 4);
    } else {
        if (p / 8 >= bytes.size()) {
            return texel;
        }
        unsigned bit = static_cast<unsigned>(p % 8);
        if (overlay.swapped) {
            bit = 7 - bit;
        }
        index = (bytes[p / 8] >> bit) & 1u;
    }
    if (index >= overlay.palette.size()) {
        return texel;
    }
    const PaletteEntry &entry = overlay.palette[index];
    texel.entry = &entry;
    texel.premultiplied = premultiply(entry.a, entry.r, entry.g, entry.b);
    return texel;
}

bool has_pixelate_entry(const OverlayImage &overlay) {
    if (overlay.format == PixelFormat::Argb32) {
        return false;
    }
    return std::any_of(overlay.palette.begin(), overlay.palette.end(),
                       [](const PaletteEntry &entry) { return entry.pixelate; });
}

// Averages of the frame's 16x16 blocks that meet the columns x0..x1-1 and rows y0..y1-1.
class BlockAverages {
public:
    BlockAverages(const Pixels &frame, int x0, int y0, int x1, int y1)
        : bx0_(x0 / kPixelateBlock), by0_(y0 / kPixelateBlock),
          columns_((x1 - 1) / kPixelateBlock - bx0_ + 1) {
        int rows = (y1 - 1) / kPixelateBlock - by0_ + 1;
        averages_.resize(static_cast<size_t>(columns_) * static_cast<size_t>(rows));
        for (int by = 0; by < rows; ++by) {
            for (int bx = 0; bx < columns_; ++bx) {
                averages_[static_cast<size_t>(by) * columns_ + bx] =
                    average(frame, (bx0_ + bx) * kPixelateBlock, (by0_ + by) * kPixelateBlock);
            }
        }
    }

    // The premultiplied average of the block that holds frame pixel (x, y).
    uint32_t at(int x, int y) const {
        size_t bx = static_cast<size_t>(x / kPixelateBlock - bx0_);
        size_t by = static_cast<size_t>(y / kPixelateBlock - by0_);
        return averages_[by * columns_ + bx];
    }

private:
    static uint32_t average(const Pixels &frame, int left, int top) {
        int right = std::min(left + kPixelateBlock, frame.width);
        int bottom = std::min(top + kPixelateBlock, frame.height);
        uint32_t sums[4] = {0, 0, 0, 0};
        for (int y = top; y < bottom; ++y) {
            const uint32_t *row = frame.row(y);
            for (int x = left; x < right; ++x) {
                for (int c = 0; c < 4; ++c) {
                    sums[c] += (row[x] >> (8 * c)) & 0xFF;
                }
            }
        }
        uint32_t count = static_cast<uint32_t>((right - left) * (bottom - top));
        uint32_t result = 0;
        for (int c = 0; c < 4; ++c) {
            result |= ((sums[c] + count / 2) / count) << (8 * c);
        }
        return result;
    }

    int bx0_;
    int by0_;
    int columns_;
    std::vector<uint32_t> averages_;
};

// Premultiplied colour scaled by an alpha of 0..255.
uint32_t scale_premultiplied(uint32_t colour, uint32_t alpha) {
    uint32_t result = 0;
    for (int c = 0; c < 4; ++c) {
        result |= mul_div255((colour >> (8 * c)) & 0xFF, alpha) << (8 * c);
    }
    return result;
}

// Draws the part of `overlay` that lies on the frame, top-left corner at (px, py).
void draw_overlay(cairo_surface_t *frame_surface, const OverlayImage &overlay, int px, int py) {
    Pixels frame = image_pixels(frame_surface);
    if (frame.data == nullptr) {
        return;
    }
    int64_t x0 = std::max<int64_t>(px, 0);
    int64_t y0 = std::max<int64_t>(py, 0);
    int64_t x1 = std::min<int64_t>(static_cast<int64_t>(px) + overlay.width, frame.width);
    int64_t y1 = std::min<int64_t>(static_cast<int64_t>(py) + overlay.height, frame.height);
    if (x0 >= x1 || y0 >= y1) {
        return;
    }
    int visible_w = static_cast<int>(x1 - x0);
    int visible_h = static_cast<int>(y1 - y0);

    SurfacePtr patch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, visible_w, visible_h));
    Pixels out = image_pixels(patch.get());
    if (out.data == nullptr) {
        return;
    }
    const std::vector<uint8_t> &bytes = overlay.bytes(); // read here when first looked at
    std::unique_ptr<BlockAverages> blocks;
    if (has_pixelate_entry(overlay)) {
        blocks = std::make_unique<BlockAverages>(frame, static_cast<int>(x0), static_cast<int>(y0),
                                                 static_cast<int>(x1), static_cast<int>(y1));
    }
    for (int y = 0; y < visible_h; ++y) {
        uint32_t *row = out.row(y);
        int frame_y = static_cast<int>(y0) + y;
        uint64_t oy = static_cast<uint64_t>(frame_y - static_cast<int64_t>(py));
        for (int x = 0; x < visible_w; ++x) {
            int frame_x = static_cast<int>(x0) + x;
            uint64_t ox = static_cast<uint64_t>(frame_x - static_cast<int64_t>(px));
            Texel texel =
                read_texel(overlay, bytes, oy * static_cast<uint64_t>(overlay.width) + ox);
            if (texel.entry != nullptr && texel.entry->pixelate && blocks) {
                row[x] = scale_premultiplied(blocks->at(frame_x, frame_y), texel.entry->a);
            } else {
                row[x] = texel.premultiplied;
            }
        }
    }
    cairo_surface_mark_dirty(patch.get());

    ContextPtr cr(cairo_create(frame_surface));
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    cairo_set_source_surface(cr.get(), patch.get(), static_cast<double>(x0),
                             static_cast<double>(y0));
    cairo_paint(cr.get());
}

// --- placement --------------------------------------------------------------------------

const std::string *find_property(const OverlayImage &overlay, const char *key) {
    auto it = overlay.properties.find(key);
    return it == overlay.properties.end() ? nullptr : &it->second;
}

// "XxY": two finite decimal numbers joined by 'x'.
bool parse_pair(const std::string &text, double *x, double *y) {
    const char *begin = text.data();
    const char *end = begin + text.size();
    auto first = std::from_chars(begin, end, *x, std::chars_format::fixed);
    if (first.ec != std::errc() || first.ptr == end || *first.ptr != 'x') {
        return false;
    }
    auto second = std::from_chars(first.ptr + 1, end, *y, std::chars_format::fixed);
    if (second.ec != std::errc() || second.ptr != end) {
        return false;
    }
    return std::isfinite(*x) && std::isfinite(*y);
}

int round_coordinate(double v) {
    v = std::floor(v + 0.5);
    return static_cast<int>(std::clamp(v, -kCoordinateLimit, kCoordinateLimit));
}

int64_t z_index(const OverlayImage &overlay) {
    const std::string *text = find_property(overlay, "ZIndex");
    if (text == nullptr) {
        return 0;
    }
    int64_t value = 0;
    const char *end = text->data() + text->size();
    auto result = std::from_chars(text->data(), end, value, 10);
    if (result.ec != std::errc() || result.ptr != end) {
        return 0;
    }
    return value;
}

// Copies the scene's frame into the surface; false when it has none of the surface's size.
bool draw_scene(cairo_surface_t *surface, const SceneFrame *scene) {
    Pixels pixels = image_pixels(surface);
    if (scene == nullptr || !scene->pixels || pixels.data == nullptr ||
        scene->width != pixels.width || scene->height != pixels.height ||
        scene->stride < pixels.width * 4) {
        return false;
    }
    const size_t row_bytes = static_cast<size_t>(pixels.width) * 4;
    for (int y = 0; y < pixels.height; ++y) {
        memcpy(pixels.row(y),
               scene->pixels.get() + static_cast<size_t>(scene->stride) * static_cast<size_t>(y),
               row_bytes);
    }
    cairo_surface_mark_dirty(surface);
    return true;
}

struct Placed {
    const OverlayImage *overlay;
    Placement placement;
    int64_t z;
};

} // namespace

Placement place_overlay(const StreamGeometry &stream, const OverlayImage &overlay) {
    Placement placement;
    const std::string *position = find_property(overlay, "Position");
    if (position == nullptr) {
        return placement;
    }
    const int64_t right = static_cast<int64_t>(stream.width) - overlay.width;
    const int64_t bottom = static_cast<int64_t>(stream.height) - overlay.height;
    const struct {
        const char *name;
        int64_t x, y;
    } corners[] = {
        {"topleft", 0, 0},
        {"topright", right, 0},
        {"bottomleft", 0, bottom},
        {"bottomright", right, bottom},
    };
    for (const auto &corner : corners) {
        if (*position == corner.name) {
            placement.x = round_coordinate(static_cast<double>(corner.x));
            placement.y = round_coordinate(static_cast<double>(corner.y));
            placement.valid = true;
            return placement;
        }
    }

    double x = 0.0, y = 0.0;
    if (!parse_pair(*position, &x, &y)) {
        return placement;
    }
    const double w = stream.width;
    const double h = stream.height;
    double ax = 0.0, ay = 0.0;
    const std::string *reference = find_property(overlay, "Reference");
    if (reference == nullptr || *reference == "channel") {
        ax = (x + 1.0) / 2.0 * w;
        ay = (y + 1.0) / 2.0 * h;
    } else if (*reference == "source") {
        const double sw = stream.source_width > 0 ? stream.source_width : w;
        const double sh = stream.source_height > 0 ? stream.source_height : h;
        ax = sw > 0.0 ? x * w / sw : x;
        ay = sh > 0.0 ? y * h / sh : y;
    } else {
        return placement;
    }

    const std::string *anchor = find_property(overlay, "AnchorPoint");
    if (anchor != nullptr && *anchor == "center") {
        ax -= overlay.width / 2.0;
        ay -= overlay.height / 2.0;
    } else if (anchor != nullptr && *anchor != "topleft") {
        return placement;
    }
    if (!std::isfinite(ax) || !std::isfinite(ay)) {
        return placement;
    }
    placement.x = round_coordinate(ax);
    placement.y = round_coordinate(ay);
    placement.valid = true;
    return placement;
}

void draw_test_pattern(cairo_surface_t *surface, int stream_id) {
    Pixels pixels = image_pixels(surface);
    if (pixels.data == nullptr || pixels.width <= 0 || pixels.height <= 0) {
        return;
    }
    const int hue_rows = static_cast<int>(static_cast<int64_t>(pixels.height) * 2 / 3);
    // Four kinds of row: the hue sweep or the grey ramp, each on a grid line or between two
    // (a grid line inverts the colour, once where two lines cross). Made once, then copied.
    const auto width = static_cast<size_t>(pixels.width);
    std::vector<uint32_t> kinds(4 * width);
    for (int x = 0; x < pixels.width; ++x) {
        const uint32_t hue = hue_colour(x, pixels.width), grey = grey_colour(x, pixels.width);
        const uint32_t column = x % kGridStep == 0 ? 0x00FFFFFFu : 0u;
        const auto i = static_cast<size_t>(x);
        kinds[i] = hue ^ column;
        kinds[width + i] = hue ^ 0x00FFFFFFu;
        kinds[2 * width + i] = grey ^ column;
        kinds[3 * width + i] = grey ^ 0x00FFFFFFu;
    }
    for (int y = 0; y < pixels.height; ++y) {
        const size_t kind = (y < hue_rows ? 0 : 2) + (y % kGridStep == 0 ? 1 : 0);
        std::memcpy(pixels.row(y), kinds.data() + kind * width, width * sizeof(uint32_t));
    }
    draw_label(pixels, stream_id);
    cairo_surface_mark_dirty(surface);
}

cairo_surface_t *compose_frame(const StreamGeometry &stream,
                               const std::vector<const OverlayImage *> &overlays,
                               const SceneFrame *scene) {
    cairo_surface_t *frame =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, stream.width, stream.height);
    if (cairo_surface_status(frame) != CAIRO_STATUS_SUCCESS) {
        return frame;
    }
    if (!draw_scene(frame, scene)) {
        draw_test_pattern(frame, stream.stream_id);
    }

    std::vector<Placed> placed;
    placed.reserve(overlays.size());
    for (const OverlayImage *overlay : overlays) {
        if (overlay == nullptr || overlay->width <= 0 || overlay->height <= 0) {
            continue;
        }
        Placement placement = place_overlay(stream, *overlay);
        if (placement.valid) {
            placed.push_back({overlay, placement, z_index(*overlay)});
        }
    }
    std::stable_sort(placed.begin(), placed.end(), [](const Placed &a, const Placed &b) {
        if (a.z != b.z) {
            return a.z < b.z;
        }
        return a.overlay->order < b.overlay->order;
    });
    for (const Placed &item : placed) {
        draw_overlay(frame, *item.overlay, item.placement.x, item.placement.y);
    }
    cairo_surface_flush(frame);
    return frame;
}

uint32_t overlay_pixel_argb(const OverlayImage &overlay, int x, int y) {
    if (x < 0 || y < 0 || x >= overlay.width || y >= overlay.height) {
        return 0;
    }
    uint64_t p =
        static_cast<uint64_t>(y) * static_cast<uint64_t>(overlay.width) + static_cast<uint64_t>(x);
    Texel texel = read_texel(overlay, overlay.bytes(), p);
    if (texel.entry != nullptr) {
        const PaletteEntry &e = *texel.entry;
        return e.a == 0 ? 0 : pack(e.a, e.r, e.g, e.b);
    }
    uint32_t a = texel.premultiplied >> 24;
    if (a == 0) {
        return 0;
    }
    auto unpremultiply = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
    return pack(a, unpremultiply((texel.premultiplied >> 16) & 0xFF),
                unpremultiply((texel.premultiplied >> 8) & 0xFF),
                unpremultiply(texel.premultiplied & 0xFF));
}

gboolean write_png(cairo_surface_t *surface, const std::string &path, GError **error) {
    cairo_status_t status = surface == nullptr ? CAIRO_STATUS_NULL_POINTER
                                               : cairo_surface_write_to_png(surface, path.c_str());
    if (status != CAIRO_STATUS_SUCCESS) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Failed to write PNG %s: %s",
                    path.c_str(), cairo_status_to_string(status));
        return FALSE;
    }
    return TRUE;
}

} // namespace tessra::virtcam
