// SPDX-License-Identifier: MIT
// The helpers of tessra-cairo.h in render callbacks, as an application uses them, against the
// virtual camera's streams: 1920x1080 (scale 1), 1280x720 (scale 2/3) and 640x480 of a
// 1280x720 source (scale 2/3, in the byte and bit order of cameras that swap it).
#include "tessra-cairo.h"
#include "tessra.h"
#include "tessra_test.h"
#include "test_bus.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace vc = tessra::virtcam;

constexpr int kStreams[] = {0, 1, 2};

using tessra_test::ErrorHolder;

// What one render callback was handed, and what the helper made of it.
struct Render {
    int stream_id = 0;
    int width = 0, height = 0;
    double user_width = 0, user_height = 0;
};

using Draw = std::function<void(void *context, int width, int height)>;

struct State {
    std::vector<Render> renders;
    Draw draw;
};

State &state() {
    static State s;
    return s;
}

void render(void *context, int, const tessra_stream_info *stream, tessra_pos_type, float, float,
            int width, int height, void *) {
    Render r;
    r.stream_id = stream->stream_id;
    r.width = width;
    r.height = height;
    tessra_cairo_overlay_size(context, width, height, &r.user_width, &r.user_height);
    state().renders.push_back(r);
    if (state().draw)
        state().draw(context, width, height);
}

// The palette index of pixel (x, y) of a shown palette overlay, read as the camera reads it.
int index_at(const vc::OverlayInfo &overlay, bool swapped, int x, int y) {
    const size_t p = static_cast<size_t>(y) * overlay.width + x;
    if (overlay.format == vc::PixelFormat::Palette4) {
        const uint8_t byte = overlay.pixels.at(p / 2);
        const bool low = (p % 2 == 0) != swapped;
        return low ? (byte & 0x0F) : (byte >> 4);
    }
    const uint8_t byte = overlay.pixels.at(p / 8);
    const int bit = swapped ? 7 - static_cast<int>(p % 8) : static_cast<int>(p % 8);
    return (byte >> bit) & 1;
}

uint32_t frame_pixel(cairo_surface_t *frame, int x, int y) {
    cairo_surface_flush(frame);
    const unsigned char *data = cairo_image_surface_get_data(frame);
    const int stride = cairo_image_surface_get_stride(frame);
    uint32_t value = 0;
    std::memcpy(&value, data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, 4);
    return value;
}

class CairoHelpers : public tessra_test::VirtcamTest {
protected:
    void SetUp() override {
        state() = State();
        VirtcamTest::SetUp();
        tessra_settings s;
        tessra_init_tessra_settings(&s);
        s.render_cb = render;
        ErrorHolder e;
        tessra_init(&s, e.out());
        ASSERT_EQ(e.error, nullptr) << e.message();
    }

    void TearDown() override {
        tessra_cleanup();
        VirtcamTest::TearDown();
        state() = State();
    }

    // An overlay at the top-left corner of every stream, its size given for the camera
    // source and scaled to each stream.
    int create(tessra_color_space color_space, int width, int height) {
        tessra_overlay_data d;
        tessra_init_overlay_data(&d);
        d.pos_type = TESSRA_POS_TOPLEFT;
        d.width = width;
        d.height = height;
        d.color_space = color_space;
        ErrorHolder e;
        const int id = tessra_create_overlay(&d, nullptr, e.out());
        EXPECT_GE(id, 1) << e.message();
        return id;
    }

    static void redraw() {
        ErrorHolder e;
        tessra_redraw(e.out());
        EXPECT_EQ(e.error, nullptr) << e.message();
    }

    vc::OverlayInfo only_overlay(int stream_id) {
        std::vector<vc::OverlayInfo> list = camera().overlays(stream_id);
        EXPECT_EQ(list.size(), 1u) << "on stream " << stream_id;
        return list.empty() ? vc::OverlayInfo() : list.front();
    }
};

// ============================================================================================
// Palette masks

struct MaskCase {
    const char *name;
    tessra_color_space color_space;
    int index;
    int width, height; // for the camera source
};

// Sizes that are steps of their colour space on the source and not on the 2/3 streams, where
// the scaled size is rounded up.
const MaskCase kMasks[] = {
    {"4-bit, index 1", TESSRA_CS_PALETTE_4BIT, 1, 200, 100},
    {"4-bit, index 6", TESSRA_CS_PALETTE_4BIT, 6, 96, 30},
    {"4-bit, index 15", TESSRA_CS_PALETTE_4BIT, 15, 344, 150},
    {"1-bit, index 1", TESSRA_CS_PALETTE_1BIT, 1, 160, 96},
};

// A mask drawn as the header says: the source set to the index, a rectangle of the overlay's
// own size. Every pixel of the overlay carries the index in the buffer the camera shows, on
// every stream, and the composed frame shows the index's colour over the whole overlay.
TEST_F(CairoHelpers, AMaskOfTheOverlaysSizeCarriesItsIndexInEveryPixelOnEveryStream) {
    for (const MaskCase &c : kMasks) {
        SCOPED_TRACE(c.name);
        const tessra_palette_color colour = {10, 200, 30, 255, 0};
        ErrorHolder e;
        tessra_set_palette_color(c.index, &colour, e.out());
        ASSERT_EQ(e.error, nullptr) << e.message();
        const int id = create(c.color_space, c.width, c.height);
        state().renders.clear();
        state().draw = [&c](void *context, int width, int height) {
            double w = 0, h = 0;
            tessra_cairo_overlay_size(context, width, height, &w, &h);
            ASSERT_TRUE(tessra_cairo_set_palette_index(context, c.color_space, c.index));
            cairo_t *cr = static_cast<cairo_t *>(context);
            cairo_rectangle(cr, 0, 0, w, h);
            cairo_fill(cr);
        };
        redraw();
        EXPECT_EQ(state().renders.size(), std::size(kStreams));
        for (int s : kStreams) {
            SCOPED_TRACE("stream " + std::to_string(s));
            const bool swapped = s == 2;
            const vc::OverlayInfo shown = only_overlay(s);
            ASSERT_GT(shown.width, 0);
            int wrong = 0;
            for (int y = 0; y < shown.height; ++y) {
                for (int x = 0; x < shown.width; ++x) {
                    if (index_at(shown, swapped, x, y) != c.index && wrong++ < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " holds index "
                                      << index_at(shown, swapped, x, y);
                }
            }
            EXPECT_EQ(wrong, 0) << "of " << shown.width * shown.height << " pixels";

            vc::SurfacePtr frame = frames().compose(s);
            int shown_wrong = 0;
            for (int y = 0; y < shown.height; ++y) {
                for (int x = 0; x < shown.width; ++x)
                    shown_wrong += frame_pixel(frame.get(), x, y) != 0xFF0AC81Eu;
            }
            EXPECT_EQ(shown_wrong, 0) << "pixels of the composed frame not in the index's colour";
        }
        state().draw = nullptr;
        tessra_destroy_overlay(id, e.out());
        ASSERT_EQ(e.error, nullptr) << e.message();
    }
}

// Shapes other than the whole overlay: an ellipse in one index over a frame in another, drawn
// one over the other with the helper. No pixel holds anything but the two indices or the
// cleared 0 (no antialiasing, no blending of indices), and both indices are seen.
TEST_F(CairoHelpers, OverlappingShapesLeaveOnlyTheIndicesDrawn) {
    struct Case {
        tessra_color_space color_space;
        int frame, ellipse;
    } cases[] = {{TESSRA_CS_PALETTE_4BIT, 3, 12}, {TESSRA_CS_PALETTE_1BIT, 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.color_space);
        const int id = create(c.color_space, 320, 192);
        state().draw = [&c](void *context, int width, int height) {
            cairo_t *cr = static_cast<cairo_t *>(context);
            double w = 0, h = 0;
            tessra_cairo_overlay_size(context, width, height, &w, &h);
            tessra_cairo_set_palette_index(context, c.color_space, c.frame);
            cairo_rectangle(cr, w / 8, h / 8, w * 3 / 4, h * 3 / 4);
            cairo_fill(cr);
            tessra_cairo_set_palette_index(context, c.color_space, c.ellipse);
            cairo_save(cr);
            cairo_translate(cr, w / 2, h / 2);
            cairo_scale(cr, w / 4, h / 4);
            cairo_arc(cr, 0, 0, 1, 0, 2 * G_PI);
            cairo_restore(cr);
            cairo_fill(cr);
        };
        redraw();
        for (int s : kStreams) {
            SCOPED_TRACE("stream " + std::to_string(s));
            const vc::OverlayInfo shown = only_overlay(s);
            std::map<int, int> counts;
            for (int y = 0; y < shown.height; ++y) {
                for (int x = 0; x < shown.width; ++x)
                    ++counts[index_at(shown, s == 2, x, y)];
            }
            for (const auto &[index, count] : counts) {
                EXPECT_TRUE(index == 0 || index == c.frame || index == c.ellipse)
                    << count << " pixels of index " << index;
            }
            EXPECT_GT(counts[c.frame], 0);
            EXPECT_EQ(index_at(shown, s == 2, shown.width / 2, shown.height / 2), c.ellipse);
            EXPECT_EQ(index_at(shown, s == 2, shown.width / 8 + 2, shown.height / 2), c.frame);
            EXPECT_EQ(index_at(shown, s == 2, 0, 0), 0);
        }
        state().draw = nullptr;
        ErrorHolder e;
        tessra_destroy_overlay(id, e.out());
        ASSERT_EQ(e.error, nullptr) << e.message();
    }
}

TEST(CairoPaletteAlpha, TheEncodingOfEachColourSpace) {
    const struct {
        tessra_color_space color_space;
        int index;
        double alpha;
    } cases[] = {
        {TESSRA_CS_PALETTE_4BIT, 0, 0.0},
        {TESSRA_CS_PALETTE_4BIT, 1, 17 / 255.0},
        {TESSRA_CS_PALETTE_4BIT, 15, 1.0},
        {TESSRA_CS_PALETTE_4BIT, 16, -1.0},
        {TESSRA_CS_PALETTE_4BIT, -1, -1.0},
        {TESSRA_CS_PALETTE_1BIT, 0, 0.0},
        {TESSRA_CS_PALETTE_1BIT, 1, 1.0},
        {TESSRA_CS_PALETTE_1BIT, 2, -1.0},
        {TESSRA_CS_ARGB32, 0, -1.0},
        {TESSRA_CS_UNDEFINED, 0, -1.0},
        {static_cast<tessra_color_space>(9), 1, -1.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.color_space) + ", index " + std::to_string(c.index));
        EXPECT_DOUBLE_EQ(tessra_cairo_palette_alpha(c.color_space, c.index), c.alpha);
    }
    // A refused index leaves the context as it was.
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 4, 2);
    cairo_t *cr = cairo_create(surface);
    EXPECT_FALSE(tessra_cairo_set_palette_index(cr, TESSRA_CS_PALETTE_4BIT, 16));
    EXPECT_FALSE(tessra_cairo_set_palette_index(cr, TESSRA_CS_ARGB32, 0));
    EXPECT_FALSE(tessra_cairo_set_palette_index(nullptr, TESSRA_CS_PALETTE_4BIT, 1));
    EXPECT_EQ(cairo_get_operator(cr), CAIRO_OPERATOR_OVER);
    // Every solid index is the byte 17 * index in the A8 surface, over whatever was there.
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(tessra_cairo_set_palette_index(cr, TESSRA_CS_PALETTE_4BIT, i));
        cairo_paint(cr);
        cairo_surface_flush(surface);
        EXPECT_EQ(cairo_image_surface_get_data(surface)[0], 17 * i) << "index " << i;
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

// ============================================================================================
// Units of the render callback's arguments

// width and height are the size drawn at, in pixels of each stream (the source size scaled and
// rounded up); the context is scaled to the stream, and the helper gives the overlay's size in
// its units. A rectangle of the helper's size covers the overlay; one of the callback's width
// and height covers it only where the scale is 1.
TEST_F(CairoHelpers, TheCallbacksSizeIsInStreamPixelsAndTheHelpersInTheContextsUnits) {
    struct Case {
        tessra_color_space color_space;
        int width, height;
        // per stream 0, 1, 2: the callback's width and height
        std::map<int, std::pair<int, int>> drawn;
    } cases[] = {
        // 2/3 of 300x150 is 200x100.
        {TESSRA_CS_ARGB32, 300, 150, {{0, {300, 150}}, {1, {200, 100}}, {2, {200, 100}}}},
        // 2/3 of 96x30 is 64x20.
        {TESSRA_CS_PALETTE_4BIT, 96, 30, {{0, {96, 30}}, {1, {64, 20}}, {2, {64, 20}}}},
        // 2/3 of 192x96 is 128x64.
        {TESSRA_CS_PALETTE_1BIT, 192, 96, {{0, {192, 96}}, {1, {128, 64}}, {2, {128, 64}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.color_space);
        const int id = create(c.color_space, c.width, c.height);
        // Draws a rectangle of the callback's own width and height: the double scaling.
        state().renders.clear();
        state().draw = [&c](void *context, int width, int height) {
            cairo_t *cr = static_cast<cairo_t *>(context);
            if (c.color_space == TESSRA_CS_ARGB32)
                cairo_set_source_rgb(cr, 1, 1, 1);
            else
                tessra_cairo_set_palette_index(context, c.color_space, 1);
            cairo_rectangle(cr, 0, 0, width, height);
            cairo_fill(cr);
        };
        redraw();
        ASSERT_EQ(state().renders.size(), std::size(kStreams));
        for (const Render &r : state().renders) {
            SCOPED_TRACE("stream " + std::to_string(r.stream_id));
            EXPECT_EQ(std::make_pair(r.width, r.height), c.drawn.at(r.stream_id));
            EXPECT_NEAR(r.user_width, c.width, 1e-9);
            EXPECT_NEAR(r.user_height, c.height, 1e-9);
            const vc::OverlayInfo shown = only_overlay(r.stream_id);
            EXPECT_EQ(std::make_pair(shown.width, shown.height), c.drawn.at(r.stream_id));
            // Only on stream 0, at scale 1, does the callback's size reach the last column.
            const bool scaled = r.stream_id != 0;
            const size_t last = static_cast<size_t>(shown.width) - 1;
            bool drawn_at_last = false;
            if (c.color_space == TESSRA_CS_ARGB32) // alpha: byte A of A,R,G,B or B,G,R,A
                drawn_at_last = shown.pixels.at(last * 4 + (r.stream_id == 2 ? 0 : 3)) != 0;
            else
                drawn_at_last = index_at(shown, r.stream_id == 2, static_cast<int>(last), 0) != 0;
            EXPECT_EQ(drawn_at_last, !scaled);
        }
        state().draw = nullptr;
        ErrorHolder e;
        tessra_destroy_overlay(id, e.out());
        ASSERT_EQ(e.error, nullptr) << e.message();
    }
}

} // namespace
