// SPDX-License-Identifier: MIT
// The follow_streams example as a process of its own, against a virtual camera whose streams
// come and go while it runs: streams added (one it takes, one it refuses), a stream removed,
// and the graphics service leaving and coming back. The example must follow every change,
// draw its label where it belongs, say what it saw, and end cleanly on SIGTERM.
#include "test_bus.h"
#include "glib_ptr.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace virtcam = tessra::virtcam;

namespace {

// The label's colour, as cairo stores rgb(0.1, 0.2, 0.45), opaque.
constexpr uint32_t kLabel = 0x193373;

class FollowStreams : public tessra_test::VirtcamTest {
protected:
    void SetUp() override {
        VirtcamTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        gchar *path = nullptr;
        int fd = g_file_open_tmp("follow-streams-XXXXXX.out", &path, nullptr);
        ASSERT_GE(fd, 0);
        close(fd);
        output_path_.reset(path);

        tessra::ObjectPtr<GSubprocessLauncher> launcher(
            g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
        g_subprocess_launcher_set_stdout_file_path(launcher.get(), output_path_.get());
        // Under the sanitizers: the leak suppressions of the example's dependencies.
        const char *asan = g_getenv("ASAN_OPTIONS");
        const std::string asan_options = std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0";
        g_subprocess_launcher_setenv(launcher.get(), "ASAN_OPTIONS", asan_options.c_str(), TRUE);
        g_subprocess_launcher_setenv(
            launcher.get(), "LSAN_OPTIONS",
            "suppressions=" EXAMPLES_LSAN_SUPPRESSIONS ":print_suppressions=0", TRUE);
        tessra::ErrorPtr err;
        example_.reset(
            g_subprocess_launcher_spawn(launcher.get(), out(err), FOLLOW_STREAMS, nullptr));
        ASSERT_NE(example_, nullptr) << error_text(err);
    }

    void TearDown() override {
        if (example_ && !g_subprocess_get_if_exited(example_.get()) &&
            !g_subprocess_get_if_signaled(example_.get())) {
            g_subprocess_force_exit(example_.get());
            g_subprocess_wait(example_.get(), nullptr, nullptr);
        }
        example_.reset();
        if (output_path_)
            g_unlink(output_path_.get());
        VirtcamTest::TearDown();
    }

    std::string output() const {
        gchar *text = nullptr;
        if (!g_file_get_contents(output_path_.get(), &text, nullptr, nullptr))
            return "";
        std::string out = text;
        g_free(text);
        return out;
    }

    // How many whole lines of the output are exactly `line`.
    size_t lines(const std::string &line) const {
        const std::string out = "\n" + output();
        size_t count = 0;
        for (size_t at = out.find("\n" + line + "\n"); at != std::string::npos;
             at = out.find("\n" + line + "\n", at + 1))
            ++count;
        return count;
    }

    bool wait_for_line(const std::string &line, size_t count = 1) {
        return camera().wait_until([&] { return lines(line) >= count; }, 10000);
    }

    bool shown_on(int stream_id) const {
        for (const virtcam::OverlayInfo &o : camera_->overlays(stream_id))
            if (o.shown)
                return true;
        return false;
    }

    // The composed frame's pixel, 0xRRGGBB.
    uint32_t pixel(int stream_id, int x, int y) const {
        virtcam::SurfacePtr frame = frames_->compose(stream_id);
        if (!frame)
            return 0xFFFFFFFFu;
        const unsigned char *data = cairo_image_surface_get_data(frame.get());
        uint32_t value;
        std::memcpy(&value,
                    data + static_cast<size_t>(y) * cairo_image_surface_get_stride(frame.get()) +
                        static_cast<size_t>(x) * 4,
                    sizeof value);
        return value & 0xFFFFFF;
    }

    tessra::CharPtr output_path_;
    tessra::ObjectPtr<GSubprocess> example_;
};

} // namespace

TEST_F(FollowStreams, FollowsAddedAndRemovedStreamsAndTheServiceComingBack) {
    // The default streams: 0 and 2 are drawn, the JPEG stream 1 is refused, and the YCbCr
    // stream 3 is never offered.
    ASSERT_TRUE(wait_for_line("stream 0 (camera 1, 1920x1080): drawn")) << output();
    ASSERT_TRUE(wait_for_line("stream 2 (camera 2, 640x480): drawn")) << output();
    EXPECT_EQ(lines("select: camera 1, 1280x720, jpeg: no"), 1u) << output();
    EXPECT_EQ(output().find("ycbcr"), std::string::npos) << output();
    EXPECT_TRUE(camera().wait_until([&] { return shown_on(0) && shown_on(2); }));
    EXPECT_FALSE(shown_on(1));
    EXPECT_FALSE(shown_on(3));
    // Stream 0 at the source's size: 560 wide; stream 2 from a 1280x720 source: 560 * 2/3.
    EXPECT_EQ(pixel(0, 1920 - 3, 3), kLabel);
    EXPECT_NE(pixel(0, 1920 - 560 - 3, 3), kLabel);
    EXPECT_EQ(pixel(2, 640 - 3, 3), kLabel);
    EXPECT_NE(pixel(2, 640 - 373 - 3, 3), kLabel);

    // Two streams appear: an H.265 stream it takes and a JPEG stream it refuses.
    virtcam::StreamConfig added;
    added.id = 5;
    added.camera = "2";
    added.width = 1280;
    added.height = 720;
    added.type = "h265";
    camera().add_stream(added);
    virtcam::StreamConfig snapshot = added;
    snapshot.id = 6;
    snapshot.type = "jpeg";
    camera().add_stream(snapshot);
    ASSERT_TRUE(wait_for_line("stream 5 (camera 2, 1280x720): drawn")) << output();
    EXPECT_EQ(lines("select: camera 2, 1280x720, h265: yes"), 1u) << output();
    // Stream 6's signal comes after stream 5's, and may be handled after the redraw that drew
    // stream 5: its answer is waited for.
    ASSERT_TRUE(wait_for_line("select: camera 2, 1280x720, jpeg: no")) << output();
    EXPECT_EQ(lines("select: camera 2, 1280x720, jpeg: no"), 1u) << output();
    EXPECT_TRUE(camera().wait_until([&] { return shown_on(5); }));
    EXPECT_EQ(pixel(5, 1280 - 3, 3), kLabel);
    EXPECT_FALSE(shown_on(6));

    // A stream ends: it is reported gone, and the others are still drawn.
    ASSERT_TRUE(camera().remove_stream(0));
    ASSERT_TRUE(wait_for_line("stream 0: gone")) << output();
    EXPECT_EQ(lines("stream 2: gone"), 0u) << output();
    EXPECT_EQ(lines("stream 5: gone"), 0u) << output();

    // The graphics service restarts: the example waits, then draws the streams again.
    tessra::ErrorPtr err;
    ASSERT_TRUE(camera().release_names(true, out(err))) << error_text(err);
    ASSERT_TRUE(wait_for_line("camera: away")) << output();
    ASSERT_TRUE(camera().own_names(out(err))) << error_text(err);
    ASSERT_TRUE(wait_for_line("camera: back")) << output();
    ASSERT_TRUE(wait_for_line("stream 2 (camera 2, 640x480): drawn", 2)) << output();
    ASSERT_TRUE(wait_for_line("stream 5 (camera 2, 1280x720): drawn", 2)) << output();
    EXPECT_TRUE(camera().wait_until([&] { return shown_on(2) && shown_on(5); }));
    EXPECT_EQ(pixel(5, 1280 - 3, 3), kLabel);

    // SIGTERM ends it cleanly.
    g_subprocess_send_signal(example_.get(), SIGTERM);
    ASSERT_TRUE(g_subprocess_wait(example_.get(), nullptr, nullptr));
    ASSERT_TRUE(g_subprocess_get_if_exited(example_.get()));
    EXPECT_EQ(g_subprocess_get_exit_status(example_.get()), 0) << output();
}
