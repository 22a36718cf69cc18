// SPDX-License-Identifier: MIT
// What tessra.h says the library does not refuse, through the public interface against the
// virtual camera: calls before tessra_init(), values outside the enumerations, sizes that only
// the overlay service refuses, and overlays that lie outside the stream.
#include "tessra.h"
#include "tessra_test.h"
#include "test_bus.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

namespace vc = tessra::virtcam;

using tessra_test::ErrorHolder;

void render(void *context, int, const tessra_stream_info *, tessra_pos_type, float, float, int, int,
            void *) {
    cairo_t *cr = static_cast<cairo_t *>(context);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
}

class NotRefused : public tessra_test::VirtcamTest {
protected:
    void TearDown() override {
        tessra_cleanup();
        VirtcamTest::TearDown();
    }

    static void start() {
        tessra_settings s;
        tessra_init_tessra_settings(&s);
        s.render_cb = render;
        ErrorHolder e;
        tessra_init(&s, e.out());
        ASSERT_EQ(e.error, nullptr) << e.message();
    }

    static int create(const tessra_overlay_data &d) {
        ErrorHolder e;
        const int id = tessra_create_overlay(&d, nullptr, e.out());
        EXPECT_GE(id, 1) << e.message();
        return id;
    }

    // The dictionaries of the CreateOverlay calls, in the order they came.
    std::vector<std::map<std::string, std::string>> creations() {
        std::vector<std::map<std::string, std::string>> out;
        for (const vc::PropertiesCall &call : camera().property_calls()) {
            if (call.method == "CreateOverlay")
                out.emplace_back(call.entries.begin(), call.entries.end());
        }
        return out;
    }
};

bool same_frame(cairo_surface_t *a, cairo_surface_t *b) {
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    const int height = cairo_image_surface_get_height(a);
    return cairo_image_surface_get_width(a) == cairo_image_surface_get_width(b) &&
           height == cairo_image_surface_get_height(b) &&
           cairo_image_surface_get_stride(a) == cairo_image_surface_get_stride(b) &&
           std::memcmp(cairo_image_surface_get_data(a), cairo_image_surface_get_data(b),
                       static_cast<size_t>(cairo_image_surface_get_stride(a)) * height) == 0;
}

// Before tessra_init(): a redraw and a new listing succeed and draw nothing; every overlay id
// and every palette index is unknown.
TEST_F(NotRefused, CallsBeforeInitDoNothingOrReportUnknownIdsAndIndices) {
    ErrorHolder e;
    tessra_redraw(e.out());
    EXPECT_EQ(e.error, nullptr) << e.message();
    tessra_reload_streams(e.out());
    EXPECT_EQ(e.error, nullptr) << e.message();
    EXPECT_TRUE(camera().property_calls().empty());
    EXPECT_TRUE(camera().submissions().empty());

    tessra_set_overlay_position(1, TESSRA_POS_TOPLEFT, 0, 0, e.out());
    EXPECT_EQ(e.message(), "No overlay exists with the id: 1");
    tessra_set_overlay_size(1, 8, 8, e.out());
    EXPECT_EQ(e.message(), "No overlay exists with the id: 1");
    tessra_palette_color colour = {};
    tessra_get_palette_color(1, &colour, e.out());
    EXPECT_EQ(e.message(), "Invalid palette color index, 1");
    tessra_set_palette_color(1, &colour, e.out());
    EXPECT_EQ(e.message(), "Invalid palette color index, 1");
}

// An anchor, position type or colour space outside the enumerations is drawn as the default.
TEST_F(NotRefused, ValuesOutsideTheEnumerationsAreDrawnAsTheDefaults) {
    ASSERT_NO_FATAL_FAILURE(start());
    tessra_overlay_data d;
    tessra_init_overlay_data(&d);
    d.scale_to_stream = FALSE;
    d.width = 3;
    d.height = 3;
    d.pos_type = static_cast<tessra_pos_type>(42);
    d.x = 0.5f;
    d.y = 0.5f;
    d.anchor = static_cast<tessra_anchor>(7);
    d.color_space = static_cast<tessra_color_space>(9);
    create(d);
    ErrorHolder e;
    tessra_redraw(e.out());
    EXPECT_EQ(e.error, nullptr) << e.message();
    const auto created = creations();
    ASSERT_EQ(created.size(), 3u);
    for (const auto &dictionary : created) {
        EXPECT_EQ(dictionary.at("Position"), "0.000000x0.000000"); // relative, the middle
        EXPECT_EQ(dictionary.at("Reference"), "channel");
        EXPECT_EQ(dictionary.at("AnchorPoint"), "topleft");
        EXPECT_EQ(dictionary.at("Size"), "3x3"); // ARGB32, and not rounded
        EXPECT_EQ(dictionary.count("OverlayFormat"), 0u);
    }
    for (const vc::OverlayInfo &shown : camera().overlays()) {
        EXPECT_EQ(shown.format, vc::PixelFormat::Argb32);
        EXPECT_EQ(shown.pixels.size(), 3u * 3u * 4u);
    }
}

// A width the library accepts and the overlay service does not: the overlay is created, and
// every redraw fails on every stream with the service's own error, until the size changes.
TEST_F(NotRefused, ASizeOnlyTheServiceRefusesFailsAtEveryRedrawWithTheServicesText) {
    ASSERT_NO_FATAL_FAILURE(start());
    tessra_overlay_data d;
    tessra_init_overlay_data(&d);
    d.scale_to_stream = FALSE;
    d.width = 100000;
    d.height = 10;
    const int id = create(d);
    const std::string refused =
        "GDBus.Error:com.vorn.Overlay2.Error.InvalidArgument: Invalid Size: 100000x10";
    ErrorHolder e;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        tessra_redraw(e.out());
        ASSERT_NE(e.error, nullptr);
        EXPECT_EQ(e.message(), refused + "; " + refused + "; " + refused);
    }
    EXPECT_TRUE(camera().overlays().empty());
    tessra_set_overlay_size(id, 1000, 10, e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
    tessra_redraw(e.out());
    EXPECT_EQ(e.error, nullptr) << e.message();
    EXPECT_EQ(camera().overlays().size(), 3u);
}

// Positions that put the overlay wholly outside every stream are accepted and drawn; the
// camera shows nothing of it.
TEST_F(NotRefused, AnOverlayWhollyOutsideTheStreamIsCreatedAndShowsNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::map<int, vc::SurfacePtr> before;
    for (int s : {0, 1, 2})
        before[s] = frames().compose(s);
    tessra_overlay_data d;
    tessra_init_overlay_data(&d);
    d.width = 64;
    d.height = 64;
    d.pos_type = TESSRA_POS_SOURCE_PIXELS;
    d.x = 5000.0f; // beyond both sources, 1920x1080 and 1280x720
    d.y = 4000.0f;
    create(d);
    d.pos_type = TESSRA_POS_RELATIVE; // the top-left corner at the bottom-right one
    d.x = 1.0f;
    d.y = 1.0f;
    create(d);
    ErrorHolder e;
    tessra_redraw(e.out());
    EXPECT_EQ(e.error, nullptr) << e.message();
    for (const auto &[s, frame] : before) {
        SCOPED_TRACE(s);
        EXPECT_EQ(camera().overlays(s).size(), 2u);
        EXPECT_TRUE(same_frame(frames().compose(s).get(), frame.get()));
    }
}

} // namespace
