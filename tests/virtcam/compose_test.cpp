// SPDX-License-Identifier: MIT
// The virtual camera's compositor: where overlays land and what colour their pixels get,
// read back from composed frames.

#include "compose.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace tessra::virtcam {
namespace {

// A Surface owns one cairo reference and drops it when it goes out of scope, so a frame made
// inside a loop or a test is released on each way out, including the early return of a failed
// ASSERT.
struct SurfaceDeleter {
    void operator()(cairo_surface_t *surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// Reads one 32-bit pixel as a native word with alpha in the top byte. It does no bounds check, so
// callers must keep x and y inside the surface.
uint32_t pixel_at(cairo_surface_t *surface, int x, int y) {
    // Cairo may hold drawing back; the flush makes it reach the memory read below.
    cairo_surface_flush(surface);
    const unsigned char *data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    // The stride counts bytes and may exceed width * 4, so the row offset is added to the byte
    // pointer before the cast; only x then counts in whole pixels.
    return reinterpret_cast<const uint32_t *>(data + y * stride)[x];
}

// Channel 0 is the lowest byte (blue), 3 the highest (alpha): for 0xFF10A0C0 they are 192 and 255.
// The result is a signed int so that callers can subtract two channels and get a negative
// difference.
int channel(uint32_t colour, int c) {
    return static_cast<int>((colour >> (8 * c)) & 0xFF);
}

// Every pixel of `frame` against `expected(x, y)`, each channel within `tolerance`.
// Returns the first mismatch, or an empty text.
std::string compare_frame(cairo_surface_t *frame, const std::function<uint32_t(int, int)> &expected,
                          int tolerance = 0) {
    // The size comes from `frame` alone, so `expected` must be able to answer for each of its
    // coordinates. A test that cares about the size checks it separately, as the PNG test does.
    for (int y = 0; y < cairo_image_surface_get_height(frame); ++y) {
        for (int x = 0; x < cairo_image_surface_get_width(frame); ++x) {
            uint32_t got = pixel_at(frame, x, y);
            uint32_t want = expected(x, y);
            for (int c = 0; c < 4; ++c) {
                // Channels are compared one by one because a difference of 1 in alpha would be a
                // huge difference between whole words.
                if (std::abs(channel(got, c) - channel(want, c)) > tolerance) {
                    char text[96];
                    std::snprintf(text, sizeof text, "(%d, %d): got %08x, want %08x", x, y,
                                  static_cast<unsigned>(got), static_cast<unsigned>(want));
                    return text;
                }
            }
        }
    }
    return "";
}

// Premultiplied `src` OVER opaque `dst`, rounded to nearest.
uint32_t over(uint32_t src, uint32_t dst) {
    // For a premultiplied `src` no channel exceeds its alpha, so each sum stays within 255 and
    // cannot carry into the next channel. Example: 0x80800000 over white has inverse 127, giving
    // red 128 + 127 = 255 and green 0 + 127 = 127, so 0xFFFF7F7F. With `src` 0 the result is `dst`
    // unchanged.
    int inverse = 255 - channel(src, 3);
    uint32_t result = 0;
    for (int c = 0; c < 4; ++c) {
        int v = channel(src, c) + (channel(dst, c) * inverse + 127) / 255;
        result |= static_cast<uint32_t>(v) << (8 * c);
    }
    return result;
}

// Turns straight ARGB into the form that over() takes, rounding each product to nearest. Example:
// 0x80204080 has alpha 128, so blue becomes (128 * 128 + 127) / 255 = 64 and the whole is
// 0x80102040, the same pixel that the Argb32Premultiplied case stores as bytes 40 20 10 80.
uint32_t premultiplied(uint32_t argb) {
    int a = channel(argb, 3);
    uint32_t result = static_cast<uint32_t>(a) << 24;
    for (int c = 0; c < 3; ++c) {
        result |= static_cast<uint32_t>((channel(argb, c) * a + 127) / 255) << (8 * c);
    }
    return result;
}

// An ARGB32 overlay of one premultiplied colour, in the non-swapped layout.
OverlayImage solid(int width, int height, uint32_t colour,
                   const std::string &position = "topleft") {
    OverlayImage overlay;
    overlay.width = width;
    overlay.height = height;
    // The bytes are appended lowest channel first: blue, green, red, alpha. `colour` is stored as
    // given, so a translucent one must already be premultiplied.
    for (int i = 0; i < width * height; ++i) {
        for (int c = 0; c < 4; ++c) {
            overlay.pixels.push_back(static_cast<uint8_t>(channel(colour, c)));
        }
    }
    // Only the position is set; anchor, reference and ZIndex stay absent, and a test that needs
    // them adds them afterwards.
    overlay.properties["Position"] = position;
    return overlay;
}

// Takes ownership of the composed frame. A bad status is recorded as a failure without ending the
// test, since a function that returns a value cannot use ASSERT. Entries of `overlays` may be
// null.
Surface compose(const StreamGeometry &stream, const std::vector<const OverlayImage *> &overlays) {
    Surface frame(compose_frame(stream, overlays));
    EXPECT_EQ(cairo_surface_status(frame.get()), CAIRO_STATUS_SUCCESS);
    return frame;
}

// The background alone, for the same stream. Tests use it as the expected value of each pixel that
// no overlay touches, so its stream must match that of the composed frame.
Surface pattern(const StreamGeometry &stream) {
    return compose(stream, {});
}

// GoogleTest needs these names to be unique within a suite and made of letters, digits and
// underscores, which is why the case names are written as single words.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &case_info) {
    return case_info.param.name;
}

// --- placement --------------------------------------------------------------------------

struct PlacementCase {
    const char *name;
    // Either a named corner or two numbers joined by "x"; what the numbers measure depends on
    // `reference`.
    const char *position;
    const char *anchor;    // nullptr: not set
    const char *reference; // nullptr: not set
    int width, height;
    // The size that "source" coordinates refer to. 0 by 0 means unknown, and source coordinates
    // then count frame pixels directly.
    int source_width, source_height;
    // The expected top left corner in frame pixels; it may be negative or beyond the frame.
    int x, y;
};
// Shown by its name in the test list.
void PrintTo(const PlacementCase &c, std::ostream *os) {
    *os << c.name;
}

class Placing : public ::testing::TestWithParam<PlacementCase> {};

// Checks each case twice: the numbers from place_overlay, then the pixels of a composed 320x240
// frame, so that the calculation and the drawing cannot drift apart.
TEST_P(Placing, LandsWhereTheSemanticsSay) {
    const PlacementCase &c = GetParam();
    StreamGeometry stream{7, 320, 240, c.source_width, c.source_height};
    // Opaque, so the patch replaces the pattern entirely and the frame can be compared with no
    // tolerance.
    const uint32_t colour = 0xFF10A0C0;
    OverlayImage overlay = solid(c.width, c.height, colour, c.position);
    if (c.anchor) {
        overlay.properties["AnchorPoint"] = c.anchor;
    }
    if (c.reference) {
        overlay.properties["Reference"] = c.reference;
    }

    Placement placement = place_overlay(stream, overlay);
    ASSERT_TRUE(placement.valid);
    EXPECT_EQ(placement.x, c.x);
    EXPECT_EQ(placement.y, c.y);

    Surface background = pattern(stream);
    Surface frame = compose(stream, {&overlay});
    auto expected = [&](int x, int y) {
        // A patch hanging over an edge is clipped, not moved. In CornerLargerThanFrame c.x is -80
        // and the width 400, so x from 0 to 319 gives 80 to 399 and the whole row is inside.
        bool inside = x >= c.x && x - c.x < c.width && y >= c.y && y - c.y < c.height;
        return inside ? colour : pixel_at(background.get(), x, y);
    };
    EXPECT_EQ(compare_frame(frame.get(), expected), "");
}

// Corners ignore anchor and reference, as TopLeft shows. Otherwise the defaults are channel and
// top left, with -1 to 1 spanning the frame: -0.5 gives 0.5 / 2 * 320 = 80 and 0.25 gives 1.25 / 2
// * 240 = 150. A centre anchor takes off half the size before rounding, so a 41x31 overlay lands
// at 59.5 and 134.5, rounded up to 60 and 135. Source positions scale by frame over source: 100 *
// 320 / 1280 = 25. ChannelFarOff is held at 1 << 30, so huge input still fits an int.
INSTANTIATE_TEST_SUITE_P(
    Compose, Placing,
    ::testing::Values(
        PlacementCase{"TopLeft", "topleft", "center", "source", 40, 30, 1280, 960, 0, 0},
        PlacementCase{"TopRight", "topright", nullptr, nullptr, 40, 30, 0, 0, 280, 0},
        PlacementCase{"BottomLeft", "bottomleft", nullptr, nullptr, 40, 30, 0, 0, 0, 210},
        PlacementCase{"BottomRight", "bottomright", nullptr, nullptr, 40, 30, 0, 0, 280, 210},
        PlacementCase{"CornerLargerThanFrame", "bottomright", nullptr, nullptr, 400, 300, 0, 0, -80,
                      -60},
        PlacementCase{"ChannelOrigin", "-1.000000x-1.000000", nullptr, nullptr, 40, 30, 0, 0, 0, 0},
        PlacementCase{"ChannelCentre", "0.000000x0.000000", "topleft", "channel", 40, 30, 0, 0, 160,
                      120},
        PlacementCase{"ChannelCentreAnchoredAtCentre", "0.000000x0.000000", "center", nullptr, 40,
                      30, 0, 0, 140, 105},
        PlacementCase{"ChannelNegativeX", "-0.500000x0.250000", nullptr, nullptr, 40, 30, 0, 0, 80,
                      150},
        PlacementCase{"ChannelOddSizeCentreRoundsHalfUp", "-0.500000x0.250000", "center", "channel",
                      41, 31, 0, 0, 60, 135},
        PlacementCase{"ChannelOffTopLeft", "-1.100000x-1.200000", nullptr, nullptr, 40, 30, 0, 0,
                      -16, -24},
        PlacementCase{"ChannelOffBottomRight", "0.900000x0.900000", nullptr, nullptr, 40, 30, 0, 0,
                      304, 228},
        PlacementCase{"ChannelEntirelyOff", "1.000000x0.000000", nullptr, nullptr, 40, 30, 0, 0,
                      320, 120},
        PlacementCase{"ChannelFarOff", "100000000000000000000.000000x0.000000", nullptr, nullptr,
                      40, 30, 0, 0, 1 << 30, 120},
        PlacementCase{"Source", "640x480", nullptr, "source", 40, 30, 1280, 960, 160, 120},
        PlacementCase{"SourceAnchoredAtCentre", "640x480", "center", "source", 40, 30, 1280, 960,
                      140, 105},
        PlacementCase{"SourceHalfPixelCentre", "161x300", "center", "source", 41, 31, 640, 480, 60,
                      135},
        PlacementCase{"SourceNegative", "100.000000x-40.000000", nullptr, "source", 40, 30, 1280,
                      960, 25, -10},
        PlacementCase{"SourceSizeUnknown", "100x50", nullptr, "source", 40, 30, 0, 0, 100, 50}),
    case_name<PlacementCase>);

// --- unreadable properties and damaged overlays -----------------------------------------

TEST(Compose, UnreadablePlacementIsNotDrawnAndHarmsNoOther) {
    StreamGeometry stream{1, 160, 120, 0, 0};
    // Corner names are case sensitive, numbers must be finite and nothing may surround or follow
    // them. The last two entries have a good position but an unknown anchor or reference; that
    // rejects the overlay instead of falling back to the default.
    const std::map<std::string, std::string> broken[] = {
        {},
        {{"Position", ""}},
        {{"Position", "center"}},
        {{"Position", "TopLeft"}},
        {{"Position", "0.5"}},
        {{"Position", "0.5x"}},
        {{"Position", "x0.5"}},
        {{"Position", "0.5x0.5x"}},
        {{"Position", "0.5 x 0.5"}},
        {{"Position", "0.5X0.5"}},
        {{"Position", "nanx0"}},
        {{"Position", "0xinf"}},
        {{"Position", "0.5x0.5"}, {"AnchorPoint", "middle"}},
        {{"Position", "0.5x0.5"}, {"Reference", "world"}},
    };
    // A valid overlay that must survive its broken neighbour. At 10x10 in the bottom right of
    // 160x120 it covers x from 150 and y from 110, the bounds used in `expected`.
    OverlayImage witness = solid(10, 10, 0xFF00FF00, "bottomright");
    Surface background = pattern(stream);
    for (const auto &properties : broken) {
        OverlayImage overlay = solid(20, 20, 0xFFFF0000);
        // The whole map is replaced, so the "topleft" set by solid() is gone and the first entry
        // really has no position.
        overlay.properties = properties;
        std::string what = properties.count("Position") ? properties.at("Position") : "(none)";
        EXPECT_FALSE(place_overlay(stream, overlay).valid) << what;

        // The broken overlay and a null pointer both come before the witness, so composing that
        // stopped at either would lose the green patch.
        Surface frame = compose(stream, {&overlay, nullptr, &witness});
        auto expected = [&](int x, int y) {
            return x >= 150 && y >= 110 ? 0xFF00FF00 : pixel_at(background.get(), x, y);
        };
        EXPECT_EQ(compare_frame(frame.get(), expected), "") << what;
    }
}

// --- pixel layouts ----------------------------------------------------------------------

// Palette of 16 opaque colours, entry i distinct from every other.
std::vector<PaletteEntry> palette16() {
    std::vector<PaletteEntry> palette;
    for (int i = 0; i < 16; ++i) {
        // The values are alpha, red, green, blue and the pixelate flag. Entry 1 is 255, 16, 239,
        // 9, which is 0xFF10EF09. At i = 15 the largest product is 240, so nothing wraps in a
        // byte.
        palette.push_back({255, static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 16),
                           static_cast<uint8_t>(i * 8 + 1), false});
    }
    return palette;
}

// Gives the straight colour, not premultiplied, and leaves the pixelate flag out. Alpha is widened
// to uint32_t first because a plain byte would be promoted to int, where 255 << 24 does not fit.
uint32_t argb(const PaletteEntry &e) {
    return (uint32_t{e.a} << 24) | (uint32_t{e.r} << 16) | (uint32_t{e.g} << 8) | e.b;
}

// Globals of one source file are initialised from top to bottom, so this palette must stay above
// P1 to P4, which read from it.
const std::vector<PaletteEntry> kPalette16 = palette16();
const uint32_t P1 = argb(kPalette16[1]), P2 = argb(kPalette16[2]), P3 = argb(kPalette16[3]),
               P4 = argb(kPalette16[4]);
// Index 0 is blue and index 1 red, matching B and R below, so a 1-bit image reads directly as a
// row of B and R.
const std::vector<PaletteEntry> kPalette2 = {{255, 0, 0, 255, false}, {255, 255, 0, 0, false}};
const uint32_t B = 0xFF0000FF, R = 0xFFFF0000;

struct LayoutCase {
    const char *name;
    PixelFormat format;
    // For Argb32 it puts alpha first in memory instead of last; for the palette formats it makes
    // the high nibble or the high bit the first pixel of a byte instead of the low one.
    bool swapped;
    int width, height;
    // May hold fewer bytes than the size calls for; pixels without complete data are then expected
    // to be transparent.
    std::vector<uint8_t> bytes;
    std::vector<PaletteEntry> palette;
    std::vector<uint32_t> expected; // unpremultiplied ARGB per pixel, row by row; 0: transparent
};
// Shown by its name in the test list.
void PrintTo(const LayoutCase &c, std::ostream *os) {
    *os << c.name;
}

class Layout : public ::testing::TestWithParam<LayoutCase> {};

// Reads the same image in two ways, pixel by pixel through overlay_pixel_argb and as drawn by the
// compositor, so both must understand the layout alike.
TEST_P(Layout, PixelsReadAndComposeAsLaidOut) {
    const LayoutCase &c = GetParam();
    OverlayImage overlay;
    overlay.width = c.width;
    overlay.height = c.height;
    overlay.format = c.format;
    overlay.swapped = c.swapped;
    overlay.pixels = c.bytes;
    overlay.palette = c.palette;
    // With a source size of 0 by 0 in the stream below, these coordinates are frame pixels, so
    // overlay pixel (0, 0) lies at (10, 20).
    overlay.properties["Position"] = "10x20";
    overlay.properties["Reference"] = "source";
    // Guards the indexing of c.expected in the loops and in the lambda below.
    ASSERT_EQ(c.expected.size(), static_cast<size_t>(c.width * c.height));

    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            EXPECT_EQ(overlay_pixel_argb(overlay, x, y), c.expected[y * c.width + x])
                << "pixel " << x << "," << y;
        }
    }
    // Coordinates just outside the image must give transparent. Without that, x = c.width could
    // read the first pixel of the next row.
    EXPECT_EQ(overlay_pixel_argb(overlay, -1, 0), 0u);
    EXPECT_EQ(overlay_pixel_argb(overlay, c.width, 0), 0u);
    EXPECT_EQ(overlay_pixel_argb(overlay, 0, c.height), 0u);

    StreamGeometry stream{2, 64, 48, 0, 0};
    Surface background = pattern(stream);
    Surface frame = compose(stream, {&overlay});
    auto expected = [&](int x, int y) {
        uint32_t under = pixel_at(background.get(), x, y);
        int ox = x - 10, oy = y - 20;
        if (ox < 0 || oy < 0 || ox >= c.width || oy >= c.height) {
            return under;
        }
        // The table holds straight colours, but blending needs premultiplied ones. A 0 in the
        // table leaves `under` as it was, so short data must show the background.
        return over(premultiplied(c.expected[oy * c.width + ox]), under);
    };
    // One step per channel is allowed because premultiplying and blending each round, and the
    // compositor may round differently from the helpers here.
    EXPECT_EQ(compare_frame(frame.get(), expected, 1), "");
}

// Palette4 bytes 21 43 read 1, 2, 3, 4 natively and 2, 1, 4, 3 when swapped. Palette1 byte 06 has
// bits 1 and 2 set, so pixels 1 and 2 are red natively and pixels 5 and 6 when swapped. Rows
// follow each other without padding. Argb32Short holds six bytes: one whole pixel, while the two
// left over count as none. Index 5 in a palette of two is transparent.
INSTANTIATE_TEST_SUITE_P(
    Compose, Layout,
    ::testing::Values(LayoutCase{"Argb32Native",
                                 PixelFormat::Argb32,
                                 false,
                                 2,
                                 1,
                                 {0x33, 0x22, 0x11, 0xFF, 0, 0, 0, 0},
                                 {},
                                 {0xFF112233, 0}},
                      LayoutCase{"Argb32Swapped",
                                 PixelFormat::Argb32,
                                 true,
                                 2,
                                 1,
                                 {0xFF, 0x11, 0x22, 0x33, 0, 0, 0, 0},
                                 {},
                                 {0xFF112233, 0}},
                      LayoutCase{"Argb32Premultiplied",
                                 PixelFormat::Argb32,
                                 false,
                                 1,
                                 1,
                                 {0x40, 0x20, 0x10, 0x80},
                                 {},
                                 {0x80204080}},
                      LayoutCase{"Argb32Short",
                                 PixelFormat::Argb32,
                                 false,
                                 2,
                                 2,
                                 {0x33, 0x22, 0x11, 0xFF, 0x66, 0x55},
                                 {},
                                 {0xFF112233, 0, 0, 0}},
                      LayoutCase{"Argb32Empty", PixelFormat::Argb32, false, 2, 1, {}, {}, {0, 0}},
                      LayoutCase{"Palette4Native",
                                 PixelFormat::Palette4,
                                 false,
                                 4,
                                 1,
                                 {0x21, 0x43},
                                 kPalette16,
                                 {P1, P2, P3, P4}},
                      LayoutCase{"Palette4Swapped",
                                 PixelFormat::Palette4,
                                 true,
                                 4,
                                 1,
                                 {0x21, 0x43},
                                 kPalette16,
                                 {P2, P1, P4, P3}},
                      LayoutCase{"Palette4RowsWithoutGaps",
                                 PixelFormat::Palette4,
                                 false,
                                 2,
                                 2,
                                 {0x21, 0x43},
                                 kPalette16,
                                 {P1, P2, P3, P4}},
                      LayoutCase{"Palette4Short",
                                 PixelFormat::Palette4,
                                 false,
                                 4,
                                 1,
                                 {0x21},
                                 kPalette16,
                                 {P1, P2, 0, 0}},
                      LayoutCase{"Palette4IndexOutsidePalette",
                                 PixelFormat::Palette4,
                                 false,
                                 2,
                                 1,
                                 {0x51},
                                 kPalette2,
                                 {R, 0}},
                      LayoutCase{"Palette4StraightAlpha",
                                 PixelFormat::Palette4,
                                 false,
                                 2,
                                 1,
                                 {0x10},
                                 {{0, 255, 255, 255, false}, {128, 255, 0, 0, false}},
                                 {0, 0x80FF0000}},
                      LayoutCase{"Palette1Native",
                                 PixelFormat::Palette1,
                                 false,
                                 8,
                                 1,
                                 {0x06},
                                 kPalette2,
                                 {B, R, R, B, B, B, B, B}},
                      LayoutCase{"Palette1Swapped",
                                 PixelFormat::Palette1,
                                 true,
                                 8,
                                 1,
                                 {0x06},
                                 kPalette2,
                                 {B, B, B, B, B, R, R, B}},
                      LayoutCase{"Palette1Short",
                                 PixelFormat::Palette1,
                                 false,
                                 16,
                                 1,
                                 {0x01},
                                 kPalette2,
                                 {R, B, B, B, B, B, B, B, 0, 0, 0, 0, 0, 0, 0, 0}}),
    case_name<LayoutCase>);

// The same overlay object is composed twice with only a palette entry changed in between. Size and
// pixel bytes stay equal, so a converted image kept from the first pass and looked up by those
// alone would show the old colour.
TEST(Compose, PaletteChangeRecolours) {
    StreamGeometry stream{3, 32, 32, 0, 0};
    OverlayImage overlay;
    overlay.width = 8;
    overlay.height = 2;
    overlay.format = PixelFormat::Palette4;
    // 8 * 2 pixels at four bits each are 8 bytes, and both nibbles of 0x11 select entry 1.
    overlay.pixels.assign(8, 0x11);
    overlay.palette = kPalette16;
    overlay.properties["Position"] = "topleft";

    Surface before = compose(stream, {&overlay});
    EXPECT_EQ(pixel_at(before.get(), 3, 1), P1);
    overlay.palette[1] = {255, 1, 2, 3, false};
    Surface after = compose(stream, {&overlay});
    EXPECT_EQ(pixel_at(after.get(), 3, 1), 0xFF010203u);
    EXPECT_EQ(overlay_pixel_argb(overlay, 3, 1), 0xFF010203u);
}

// --- pixelation -------------------------------------------------------------------------

// The rounded average of the 16x16 frame block that holds (x, y).
uint32_t block_average(cairo_surface_t *frame, int x, int y) {
    int width = cairo_image_surface_get_width(frame);
    int height = cairo_image_surface_get_height(frame);
    // Integer division aligns the block to the frame's origin, not to the overlay: (20, 20)
    // belongs to the block starting at (16, 16).
    int left = x / 16 * 16, top = y / 16 * 16;
    int sums[4] = {0, 0, 0, 0}, count = 0;
    // Blocks at the edge average only the pixels that exist. In a 90x60 frame the last block
    // starts at (80, 48) and has 10 * 12 = 120 pixels, which is why `count` is counted and not
    // taken as 256.
    for (int by = top; by < std::min(top + 16, height); ++by) {
        for (int bx = left; bx < std::min(left + 16, width); ++bx) {
            for (int c = 0; c < 4; ++c) {
                sums[c] += channel(pixel_at(frame, bx, by), c);
            }
            ++count;
        }
    }
    uint32_t result = 0;
    for (int c = 0; c < 4; ++c) {
        result |= static_cast<uint32_t>((sums[c] + count / 2) / count) << (8 * c);
    }
    return result;
}

TEST(Compose, PixelateEntryShowsBlockAveragesOfTheFrameBelow) {
    // 90x60 so that the right and bottom blocks are cut by the frame's edge.
    StreamGeometry stream{4, 90, 60, 0, 0};
    // Below the pixelated overlay: a solid patch that fills block (1, 1) and part of others.
    OverlayImage below = solid(30, 30, 0xFF2040C0, "10x10");
    // Source coordinates with an unknown source size are frame pixels, so the patch covers 10 to
    // 39 both ways.
    below.properties["Reference"] = "source";
    below.properties["ZIndex"] = "-1";
    // Above it: must not be part of the average.
    OverlayImage above = solid(4, 4, 0xFFFFFFFF, "40x40");
    above.properties["Reference"] = "source";
    above.properties["ZIndex"] = "1";

    // Opaque shows the plain averages; 128 shows that they are also blended with the frame beneath
    // by the entry's alpha.
    for (uint8_t alpha : {uint8_t{255}, uint8_t{128}}) {
        OverlayImage pixelated;
        pixelated.width = 90; // past the right and the bottom edge
        pixelated.height = 50;
        pixelated.format = PixelFormat::Palette4;
        pixelated.pixels.assign(90 * 50 / 2, 0x11);
        // The last field marks entry 1 as pixelating. Its 250s do not reach the frame, yet
        // overlay_pixel_argb still reports them as the entry's colour, 0xFAFAFA. No ZIndex is set,
        // so this overlay counts as 0, between the other two.
        pixelated.palette = {{255, 1, 2, 3, false}, {alpha, 250, 250, 250, true}};
        pixelated.properties["Position"] = "8x13";
        pixelated.properties["Reference"] = "source";
        EXPECT_EQ(overlay_pixel_argb(pixelated, 0, 0), (uint32_t{alpha} << 24) | 0xFAFAFA);

        // The frame as it stands when the pixelated overlay is drawn. Both the averages and the
        // blending base come from here, so the white patch above cannot leak into them.
        Surface before = compose(stream, {&below});
        // The list is deliberately out of stacking order; ZIndex has to put `below` first and
        // `above` last.
        Surface frame = compose(stream, {&above, &pixelated, &below});
        auto expected = [&](int x, int y) {
            uint32_t under = pixel_at(before.get(), x, y);
            // Tested first because the white patch also lies within the pixelated area and covers
            // it.
            if (x >= 40 && x < 44 && y >= 40 && y < 44) {
                return 0xFFFFFFFFu;
            }
            // Only the left and top edges need a test: 8 + 90 and 13 + 50 both pass the frame's
            // far edges. Pixel (8, 13) still gets the average of the whole block from (0, 0),
            // including pixels the overlay does not cover.
            if (x < 8 || y < 13) {
                return under;
            }
            uint32_t average = block_average(before.get(), x, y);
            uint32_t scaled = 0;
            for (int c = 0; c < 4; ++c) {
                // Multiplying by the entry's alpha gives a premultiplied colour for over(). The
                // average is opaque, so its alpha channel becomes exactly `alpha`.
                scaled |= static_cast<uint32_t>((channel(average, c) * alpha + 127) / 255)
                          << (8 * c);
            }
            return over(scaled, under);
        };
        EXPECT_EQ(compare_frame(frame.get(), expected, 1), "") << "alpha " << int{alpha};
        if (alpha == 255) {
            // The block spans 16 to 31 and the patch 10 to 39, so the average must be the patch
            // colour itself, with no tolerance.
            EXPECT_EQ(pixel_at(frame.get(), 20, 20), 0xFF2040C0u); // block (1, 1) is all patch
        }
    }
}

// --- stacking ---------------------------------------------------------------------------

struct StackCase {
    const char *name;
    const char *z[3]; // nullptr: no "ZIndex"
    // Breaks ties between equal ZIndex values: the larger number lies on top.
    uint64_t order[3];
    int top; // which of the three shows
};
// Shown by its name in the test list.
void PrintTo(const StackCase &c, std::ostream *os) {
    *os << c.name;
}

class Stacking : public ::testing::TestWithParam<StackCase> {};

// Three opaque patches share one corner, so a single pixel tells which was drawn last.
TEST_P(Stacking, HigherZIndexThenLaterOrderOnTop) {
    const StackCase &c = GetParam();
    const uint32_t colours[3] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF};
    OverlayImage overlays[3];
    for (int i = 0; i < 3; ++i) {
        overlays[i] = solid(6, 6, colours[i], "topleft");
        if (c.z[i]) {
            overlays[i].properties["ZIndex"] = c.z[i];
        }
        overlays[i].order = c.order[i];
    }
    StreamGeometry stream{5, 16, 16, 0, 0};
    Surface forward = compose(stream, {&overlays[0], &overlays[1], &overlays[2]});
    // The reversed list must give the same winner, which proves that the position in the list
    // plays no part.
    Surface backward = compose(stream, {&overlays[2], &overlays[1], &overlays[0]});
    EXPECT_EQ(pixel_at(forward.get(), 2, 2), colours[c.top]);
    EXPECT_EQ(pixel_at(backward.get(), 2, 2), colours[c.top]);
}

// MissingIsZero ties the second and third at 0, and order 9 beats 1. In UnreadableTiesWithZero
// "2x" counts as 0, not 2, so it ties with "0" and loses by order 1 against 5. NumericNotTextual
// would fail if compared as text, where "9" sorts after "10".
INSTANTIATE_TEST_SUITE_P(
    Compose, Stacking,
    ::testing::Values(StackCase{"RisingZ", {"0", "1", "2"}, {2, 1, 0}, 2},
                      StackCase{"FallingZ", {"2", "1", "0"}, {0, 1, 2}, 0},
                      StackCase{"NumericNotTextual", {"10", "9", "-3"}, {0, 1, 2}, 0},
                      StackCase{"TiesByOrder", {"5", "5", "5"}, {3, 1, 2}, 0},
                      StackCase{"MissingIsZero", {"-1", nullptr, "0"}, {0, 9, 1}, 1},
                      StackCase{"UnreadableIsZero", {"-1", "high", "1"}, {0, 1, 2}, 2},
                      StackCase{"UnreadableTiesWithZero", {"-1", "0", "2x"}, {0, 5, 1}, 1}),
    case_name<StackCase>);

// --- test pattern and PNG -------------------------------------------------------------------

TEST(Compose, TestPatternIsOpaqueDeterministicAndNamesTheStream) {
    StreamGeometry stream{12, 200, 150, 0, 0};
    Surface first = pattern(stream);
    Surface second = pattern(stream);
    // Only the id changes, so any difference in the third frame comes from it.
    stream.stream_id = 13;
    Surface other = pattern(stream);
    EXPECT_EQ(
        compare_frame(second.get(), [&](int x, int y) { return pixel_at(first.get(), x, y); }), "");
    int differing = 0;
    for (int y = 0; y < 150; ++y) {
        for (int x = 0; x < 200; ++x) {
            EXPECT_EQ(pixel_at(first.get(), x, y) >> 24, 0xFFu) << x << "," << y;
            // Adds 1 for each differing pixel. The number itself does not matter, only that it is
            // above zero.
            differing += pixel_at(first.get(), x, y) != pixel_at(other.get(), x, y);
        }
    }
    EXPECT_GT(differing, 0);
    // Columns and rows on the 64-pixel grid stand out from their neighbours.
    EXPECT_NE(pixel_at(first.get(), 128, 120), pixel_at(first.get(), 129, 120));
    // Column 100 is off the grid, so the contrast between rows 64 and 65 comes from the horizontal
    // line alone.
    EXPECT_NE(pixel_at(first.get(), 100, 64), pixel_at(first.get(), 100, 65));
}

TEST(Compose, PngRoundTripsAndFailureNamesThePath) {
    StreamGeometry stream{6, 123, 77, 0, 0};
    OverlayImage overlay = solid(20, 10, 0xFF336699, "bottomright");
    Surface frame = compose(stream, {&overlay});

    GError *error = nullptr;
    // GLib replaces the X's and creates the folder; the returned name is freed at the end of the
    // test.
    char *dir = g_dir_make_tmp("compose-test-XXXXXX", &error);
    ASSERT_NE(dir, nullptr) << error->message;
    std::string path = std::string(dir) + "/frame.png";
    EXPECT_TRUE(write_png(frame.get(), path, &error));
    EXPECT_EQ(error, nullptr);

    // Cairo reports a failed read through an error surface, not a null pointer, so the status is
    // what has to be checked.
    Surface read(cairo_image_surface_create_from_png(path.c_str()));
    ASSERT_EQ(cairo_surface_status(read.get()), CAIRO_STATUS_SUCCESS);
    // The size is checked here because compare_frame walks the surface that was read and looks up
    // the same coordinates in `frame`.
    EXPECT_EQ(cairo_image_surface_get_width(read.get()), 123);
    EXPECT_EQ(cairo_image_surface_get_height(read.get()), 77);
    EXPECT_EQ(compare_frame(read.get(), [&](int x, int y) { return pixel_at(frame.get(), x, y); }),
              "");
    // The file has to go before g_rmdir below, which removes only an empty folder.
    g_remove(path.c_str());

    std::string missing = std::string(dir) + "/no-such-dir/frame.png";
    // `error` is still null here, as GLib requires of an error location passed in. The parent
    // folder does not exist, so the file cannot be opened.
    EXPECT_FALSE(write_png(frame.get(), missing, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
    // The message must carry both the full path and cairo's own text for the write error, so a
    // user can tell which file failed and how.
    EXPECT_NE(std::string(error->message).find(missing), std::string::npos) << error->message;
    EXPECT_NE(std::string(error->message).find(cairo_status_to_string(CAIRO_STATUS_WRITE_ERROR)),
              std::string::npos)
        << error->message;
    g_clear_error(&error);
    // A null surface is reported as a failure, and a caller that does not want the reason may pass
    // a null error.
    EXPECT_FALSE(write_png(nullptr, path, nullptr));

    g_rmdir(dir);
    g_free(dir);
}

} // namespace
} // namespace tessra::virtcam
