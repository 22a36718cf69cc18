// SPDX-License-Identifier: MIT
// Sizes that only a stream's scale makes unusable: the pair fails on that stream with an error
// that names the stream, its scale and the scaled size, and draws on the others; the service is
// never asked for such a size.
#include "tessra.h"
#include "tessra_test.h"
#include "test_bus.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace vc = tessra::virtcam;
using tessra_test::ErrorHolder;
using tessra_test::overlay_data;

// (stream, "WxH") of every render callback.
std::vector<std::pair<int, std::string>> &renders() {
    static std::vector<std::pair<int, std::string>> list;
    return list;
}

void render(void *, int, const tessra_stream_info *stream, tessra_pos_type, float, float, int width,
            int height, void *) {
    renders().emplace_back(stream->stream_id, std::to_string(width) + "x" + std::to_string(height));
}

class ScaledSize : public tessra_test::VirtcamTest {
protected:
    void SetUp() override {
        renders().clear();
        VirtcamTest::SetUp();
        tessra_settings s;
        tessra_init_tessra_settings(&s);
        s.render_cb = render;
        ErrorHolder e;
        tessra_init(&s, e.out());
        ASSERT_EQ(e.error, nullptr) << e.error->message;
    }

    void TearDown() override {
        tessra_cleanup();
        VirtcamTest::TearDown();
    }

    // The "Size" of every CreateOverlay the camera received, by stream.
    std::set<std::pair<int, std::string>> created() {
        std::set<std::pair<int, std::string>> sizes;
        for (const vc::PropertiesCall &call : camera().property_calls()) {
            if (call.method != "CreateOverlay")
                continue;
            std::string stream, size;
            for (const auto &[key, value] : call.entries) {
                if (key == "Stream")
                    stream = value;
                else if (key == "Size")
                    size = value;
            }
            sizes.emplace(std::stoi(stream), size);
        }
        return sizes;
    }
};

// The default camera: stream 0 at camera 1's 1920x1080 (scale 1), stream 1 at 1280x720 of it
// and stream 2 at 640x480 of camera 2's 1280x720 (both 2/3, the larger of the two factors).
TEST_F(ScaledSize, SizeBelowOnePixelAfterTheScaleFailsOnlyThatStream) {
    using Sizes = std::set<std::pair<int, std::string>>;
    // One stream's error: the size as scaled on it, or nullptr for the check before any scale.
    struct Failure {
        int stream;
        const char *scaled;
    };
    struct Case {
        int width, height;
        gboolean scale;
        std::vector<Failure> failures; // the newest first, as a redraw gathers them
        Sizes drawn;                   // (stream, size) sent to the service and rendered
    };
    const Case cases[] = {
        {1, 1, TRUE, {{2, "0x0"}, {1, "0x0"}}, {{0, "2x2"}}},
        {1, 90, TRUE, {{2, "0x60"}, {1, "0x60"}}, {{0, "2x90"}}},
        {2, 2, TRUE, {}, {{0, "2x2"}, {1, "2x2"}, {2, "2x2"}}},
        {1, 1, FALSE, {}, {{0, "2x2"}, {1, "2x2"}, {2, "2x2"}}},
        {0, 1, TRUE, {{2, nullptr}, {1, nullptr}, {0, nullptr}}, {}},
    };
    for (const Case &c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size + (c.scale ? " scaled" : " unscaled"));
        camera().clear_record();
        renders().clear();
        ErrorHolder e;
        tessra_overlay_data d =
            overlay_data(TESSRA_POS_TOPLEFT, 0, 0, c.width, c.height, TESSRA_CS_ARGB32, c.scale);
        const int id = tessra_create_overlay(&d, nullptr, e.out());
        ASSERT_GE(id, 1) << e.message();

        std::string expected;
        for (const Failure &f : c.failures) {
            if (!expected.empty())
                expected += "; ";
            expected += "Invalid overlay size: " + size;
            if (f.scaled != nullptr)
                expected += " of overlay " + std::to_string(id) + " is " + f.scaled +
                            " on stream " + std::to_string(f.stream) +
                            " (scaled by 0.667): give it a width and height of at least 2, or "
                            "set scale_to_stream to FALSE";
        }
        tessra_redraw(e.out());
        if (expected.empty())
            EXPECT_EQ(e.error, nullptr) << e.message();
        else
            EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_OVERLAY_SIZE, expected);

        EXPECT_EQ(created(), c.drawn);
        EXPECT_EQ(Sizes(renders().begin(), renders().end()), c.drawn);
        EXPECT_EQ(camera().submissions().size(), c.drawn.size());
        tessra_destroy_overlay(id, nullptr);
    }
}

// Camera 1 at 800x600 with a stream of its size and one of 1200x900 (scale 1.5).
class UpscaledSize : public ScaledSize {
protected:
    vc::Config camera_config() const override {
        vc::Config config;
        config.cameras = {{1, "800x600"}};
        config.streams = {{0, "1", 800, 600, 0, "h264", 0, false},
                          {1, "1", 1200, 900, 0, "h264", 0, false}};
        return config;
    }
};

TEST_F(UpscaledSize, SizeTooLargeOnlyAfterTheScaleIsNotSent) {
    // 60000x60000 has fewer than 2^32 pixels; 90000x90000 has more.
    ErrorHolder e;
    tessra_overlay_data d =
        overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 60000, 60000, TESSRA_CS_ARGB32, TRUE);
    const int id = tessra_create_overlay(&d, nullptr, e.out());
    ASSERT_GE(id, 1) << e.message();
    camera().clear_record();
    tessra_redraw(e.out());
    // Stream 0 asks the service, which refuses the size with its own error; stream 1 does not.
    ASSERT_NE(e.error, nullptr);
    EXPECT_EQ(e.message(),
              "Invalid overlay size: 60000x60000 of overlay " + std::to_string(id) +
                  " is 90000x90000 on stream 1 (scaled by 1.5), too large for an overlay: give "
                  "it a smaller size, or set scale_to_stream to FALSE; "
                  "GDBus.Error:com.vorn.Overlay2.Error.InvalidArgument: Invalid Size: "
                  "60000x60000");
    EXPECT_EQ(created(), (std::set<std::pair<int, std::string>>{{0, "60000x60000"}}));
}

} // namespace
