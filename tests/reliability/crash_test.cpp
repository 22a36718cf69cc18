// SPDX-License-Identifier: MIT
// What must never crash or draw the wrong pixels in the application's process, through
// tessra.h only: leaving without tessra_cleanup(), services that restart and hand out their
// overlay ids again, an overlay service that restarts alone, device buffers that do not lie in
// the device, overlay ids the service refuses to give, and calls back into the library from
// inside a callback.
#include "reliability.h"
#include "syslog_capture.h"
#include "test_bus.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace vc = tessra::virtcam;
using namespace tessra::reliability;
using tessra_test::VirtcamTest;

// Each overlay its own solid colour, so that a buffer drawn for another overlay, or not drawn
// at all, shows.
uint32_t colour_of(int overlay_id) {
    static const uint32_t colours[] = {0xffff0000u, 0xff0000ffu, 0xff00ff00u, 0xffffffffu};
    return colours[(overlay_id - 1) % 4];
}

void paint_solid(void *context, int overlay_id, const tessra_stream_info *, tessra_pos_type, float,
                 float, int, int, void *) {
    auto *cr = static_cast<cairo_t *>(context);
    const uint32_t c = colour_of(overlay_id);
    cairo_set_source_rgb(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0,
                         (c & 0xff) / 255.0);
    cairo_paint(cr);
}

tessra_overlay_data fixed_size(int width, int height) {
    tessra_overlay_data d;
    tessra_init_overlay_data(&d);
    d.pos_type = TESSRA_POS_TOPLEFT;
    d.width = width;
    d.height = height;
    d.scale_to_stream = FALSE;
    return d;
}

size_t syslog_count(int priority, const std::string &text) {
    size_t n = 0;
    for (const tessra_test::SyslogLine &line : tessra_test::syslog_lines())
        n += line.priority == priority && line.text == text ? 1 : 0;
    return n;
}

std::string logged() {
    std::string text;
    for (const tessra_test::SyslogLine &line : tessra_test::syslog_lines())
        text += std::to_string(line.priority) + " " + line.text + "\n";
    return text;
}

// The pixels of a shown overlay that are not `want` (its 32-bit words as the camera got them).
size_t wrong_pixels(const vc::OverlayInfo &o, uint32_t want) {
    size_t wrong = 0;
    for (size_t i = 0; i + 4 <= o.pixels.size(); i += 4) {
        uint32_t px = 0;
        std::memcpy(&px, &o.pixels[i], 4);
        wrong += px != want ? 1 : 0;
    }
    return wrong;
}

class CrashTest : public VirtcamTest {
protected:
    void SetUp() override {
        VirtcamTest::SetUp();
        g_main_context_default();
        tessra_test::clear_syslog();
    }
    void TearDown() override {
        tessra_cleanup();
        // The callbacks are stored settings, which outlive a clean-up.
        tessra_set_stream_select_callback(nullptr);
        tessra_set_adjustment_callback(nullptr);
        VirtcamTest::TearDown();
    }

    void init(tessra_render_cb render = paint_solid) {
        tessra_settings s = cairo_settings(render);
        ErrorHolder e;
        tessra_init(&s, e.out());
        ASSERT_EQ(e.error, nullptr) << e.message();
        ASSERT_NO_FATAL_FAILURE(settle_name_watches());
    }

    // The library's name watches heed owner changes only once their first look at the owner
    // has been dispatched on the main loop, which GIO does in steps of its own. Each service's
    // name is given up and taken again until the library is seen to hear of it, so that the
    // test's own restarts are heard.
    void settle_name_watches() {
        const struct {
            const char *name;
            std::string heard;
        } watches[] = {
            {vc::kOverlayBusName, "on_overlay_service_vanished(): com.vorn.Overlay2 vanished"},
            {vc::kGraphicsBusName, "on_name_appeared(): com.vorn.Graphics2 appeared"},
        };
        for (const auto &watch : watches) {
            bool heard = false;
            for (int attempt = 0; attempt < 50 && !heard; ++attempt) {
                ErrorHolder e;
                ASSERT_TRUE(camera().release_name(watch.name, false, e.out())) << e.message();
                ASSERT_TRUE(camera().own_name(watch.name, e.out())) << e.message();
                heard =
                    wait_main_loop([&] { return syslog_count(LOG_WARNING, watch.heard) > 0; }, 100);
            }
            ASSERT_TRUE(heard) << watch.name << ": the library never heard of it";
        }
        tessra_test::clear_syslog();
    }

    // Only stream 0 (camera 1, 1920x1080, h264) is drawn on from here.
    static void draw_on_first_stream_only() {
        tessra_set_stream_select_callback(
            [](int camera_id, int width, int, int, int, int type) -> gboolean {
                return camera_id == 1 && width == 1920 && type == TESSRA_STREAM_H264;
            });
        ErrorHolder e;
        tessra_reload_streams(e.out());
        ASSERT_EQ(e.error, nullptr) << e.message();
    }

    int create(const tessra_overlay_data &data) {
        ErrorHolder e;
        const int id = tessra_create_overlay(&data, nullptr, e.out());
        EXPECT_GE(id, 1) << e.message();
        return id;
    }

    // The streams the library draws on (all but the ycbcr one), with their swap flags.
    std::map<int, bool> drawn_streams() {
        std::map<int, bool> streams;
        for (const vc::StreamConfig &s : camera().streams()) {
            if (s.type != "ycbcr")
                streams[s.id] = s.swap;
        }
        return streams;
    }

    // Every shown overlay is one of `sizes` on a drawn stream, filled wholly with its colour.
    bool shown_ones_right(const std::vector<std::pair<int, int>> &sizes, std::string *why) {
        const std::map<int, bool> streams = drawn_streams();
        std::string text;
        for (const vc::OverlayInfo &o : camera().overlays()) {
            if (!o.shown)
                continue;
            int id = 0;
            for (size_t i = 0; i < sizes.size(); ++i) {
                if (sizes[i].first == o.width && sizes[i].second == o.height)
                    id = static_cast<int>(i) + 1;
            }
            auto stream = streams.find(o.stream_id);
            uint32_t want = colour_of(id);
            if (stream != streams.end() && stream->second)
                want = __builtin_bswap32(want);
            const size_t wrong = wrong_pixels(o, want);
            if (id == 0 || stream == streams.end() || wrong != 0 ||
                o.pixels.size() != size_t(o.width) * o.height * 4)
                text += "stream " + std::to_string(o.stream_id) + " " + std::to_string(o.width) +
                        "x" + std::to_string(o.height) + ", " + std::to_string(wrong) +
                        " wrong pixels; ";
        }
        if (why != nullptr)
            *why = text;
        return text.empty();
    }

    // Every drawn stream shows exactly the overlays of `sizes` (one each, by width x height),
    // each shown and filled wholly with its overlay's colour: nothing left over, nothing
    // missing, no buffer of another overlay or one never drawn.
    bool every_stream_shows(const std::vector<std::pair<int, int>> &sizes, std::string *why) {
        const std::map<int, bool> streams = drawn_streams();
        const std::vector<vc::OverlayInfo> overlays = camera().overlays();
        std::string text;
        bool ok = overlays.size() == streams.size() * sizes.size();
        if (!ok)
            text += std::to_string(overlays.size()) + " overlays; ";
        for (const vc::OverlayInfo &o : overlays) {
            int id = 0;
            for (size_t i = 0; i < sizes.size(); ++i) {
                if (sizes[i].first == o.width && sizes[i].second == o.height)
                    id = static_cast<int>(i) + 1;
            }
            uint32_t want = colour_of(id);
            auto stream = streams.find(o.stream_id);
            if (stream != streams.end() && stream->second)
                want = __builtin_bswap32(want);
            const size_t wrong = wrong_pixels(o, want);
            const bool good = id != 0 && stream != streams.end() && o.shown &&
                              o.pixels.size() == size_t(o.width) * o.height * 4 && wrong == 0;
            if (!good)
                text += "stream " + std::to_string(o.stream_id) + " " + std::to_string(o.width) +
                        "x" + std::to_string(o.height) + (o.shown ? " shown" : " not shown") +
                        ", " + std::to_string(wrong) + " wrong pixels; ";
            ok = ok && good;
        }
        if (why != nullptr)
            *why = text;
        return ok;
    }
};

// =============================================================================================
// Leaving without tessra_cleanup()

struct ExitCase {
    const char *backend;
    const char *how;
};

void PrintTo(const ExitCase &c, std::ostream *os) {
    *os << c.backend << " " << c.how;
}

class ExitWithoutCleanup : public CrashTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitWithoutCleanup, EndsTheProcessNormallyWithItsOutput) {
    const ExitCase &c = GetParam();
    // Memory still held at exit is what leaving without clean-up means.
    gchar **envp = g_environ_setenv(g_get_environ(), "ASAN_OPTIONS", "detect_leaks=0", TRUE);
    const char *argv[] = {EXIT_APP, c.backend, c.how, nullptr};
    gchar *out = nullptr;
    gchar *err = nullptr;
    gint status = 0;
    ErrorHolder e;
    const bool spawned = g_spawn_sync(nullptr, const_cast<char **>(argv), envp, G_SPAWN_DEFAULT,
                                      nullptr, nullptr, &out, &err, &status, e.out());
    g_strfreev(envp);
    ASSERT_TRUE(spawned) << e.message();
    const std::string output = out != nullptr ? out : "";
    const std::string errors = err != nullptr ? err : "";
    g_free(out);
    g_free(err);
    ErrorHolder wait;
    EXPECT_TRUE(g_spawn_check_wait_status(status, wait.out())) << wait.message() << "\nstdout:\n"
                                                               << output << "stderr:\n"
                                                               << errors;
    // stdout is a pipe here, so the line stays in its buffer until exit flushes it.
    EXPECT_TRUE(contains(output, "drawn ")) << output << errors;
    if (std::strcmp(c.backend, "opengles") != 0) {
        EXPECT_TRUE(contains(output, "drawn 3")) << output << errors;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ExitWithoutCleanup,
                         ::testing::Values(ExitCase{"cairo", "return"}, ExitCase{"cairo", "exit"},
                                           ExitCase{"open", "return"},
                                           ExitCase{"opengles", "return"},
                                           ExitCase{"opengles", "exit"}),
                         [](const auto &test_info) {
                             return std::string(test_info.param.backend) + "_" +
                                    test_info.param.how;
                         });

// =============================================================================================
// Services that restart and count their overlay ids from the start again

using RestartReusingIds = CrashTest;

TEST_F(RestartReusingIds, BeforeTheMainLoopRunsDrawsEveryOverlayRightAgain) {
    ASSERT_NO_FATAL_FAILURE(init());
    // Sizes apart, so that a buffer of one overlay taken for another would run past its end.
    std::vector<std::pair<int, int>> sizes = {{16, 16}, {128, 64}};
    for (const auto &[w, h] : sizes)
        create(fixed_size(w, h));
    ASSERT_FALSE(redraw().failed);
    std::string why;
    ASSERT_TRUE(every_stream_shows(sizes, &why)) << why;
    const size_t pairs_before = camera().overlays().size();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Both services restart; the application's main loop has not run meanwhile, so the
        // library has heard nothing of it. The new services hand out ids 101, 102, ... again.
        ErrorHolder e;
        ASSERT_TRUE(camera().release_names(true, e.out())) << e.message();
        ASSERT_TRUE(camera().own_names(e.out())) << e.message();
        if (round == 0) {
            // While it starts, the new graphics service has no buffer for anybody yet, and
            // the application adds overlays: the new ones get the ids the old ones had.
            camera().fail_command("getBuffer", 4 * int(pairs_before),
                                  vc::CommandFailure::error(vc::kCodeNoBufferNow, "starting"));
            for (const auto &size : {std::make_pair(64, 64), std::make_pair(32, 16)}) {
                create(fixed_size(size.first, size.second));
                sizes.push_back(size);
            }
        }

        // A redraw may fail while the library finds out; one that reports success shows only
        // buffers drawn for the overlay they belong to, and the third one draws everything.
        for (int i = 0; i < 4; ++i) {
            const Outcome o = redraw();
            EXPECT_TRUE(!o.failed || o.clear()) << o.describe();
            if (!o.failed) {
                EXPECT_TRUE(shown_ones_right(sizes, &why)) << "a successful redraw: " << why;
            }
            if (i == 1)
                camera().clear_failures();
        }
        EXPECT_FALSE(redraw().failed);
        EXPECT_TRUE(every_stream_shows(sizes, &why)) << why;

        // Then the main loop runs: the names' going and coming back (the graphics service's
        // return lists the streams anew and redraws) makes nothing worse.
        const std::string appeared = "on_name_appeared(): com.vorn.Graphics2 appeared";
        ASSERT_TRUE(wait_main_loop(
            [&] { return syslog_count(LOG_WARNING, appeared) == size_t(round) + 1; }));
        EXPECT_FALSE(redraw().failed);
        EXPECT_TRUE(every_stream_shows(sizes, &why)) << why;
    }
}

TEST_F(RestartReusingIds, AnIdGivenToTwoOverlaysFailsTheSecondClearly) {
    ASSERT_NO_FATAL_FAILURE(init());
    // One stream, two overlays of different sizes.
    ASSERT_NO_FATAL_FAILURE(draw_on_first_stream_only());
    ErrorHolder e;
    create(fixed_size(16, 16));
    ASSERT_FALSE(redraw().failed);
    // The service answers the second overlay's "OverlayId" with the first one's.
    const int first_id = camera().overlays().at(0).overlay_id;
    camera().fail_dbus("Get", 1,
                       vc::DbusFailure::replying("(<int32 " + std::to_string(first_id) + ">,)"));
    create(fixed_size(128, 64));
    const Outcome o = redraw();
    ASSERT_TRUE(o.failed);
    EXPECT_EQ(o.code, TESSRA_ERROR_SERVICE) << o.describe();
    EXPECT_EQ(o.message, "The overlay service gave the overlay id " + std::to_string(first_id) +
                             " to two overlays");
    // The refused overlay is removed again; the first one still shows its own pixels.
    ASSERT_EQ(camera().overlays().size(), 1u);
    EXPECT_EQ(camera().overlays().at(0).width, 16);
    EXPECT_EQ(wrong_pixels(camera().overlays().at(0), colour_of(1)), 0u);
    // Next time the service gives a new id, and both are drawn, each with its own pixels.
    EXPECT_FALSE(redraw().failed);
    const std::vector<vc::OverlayInfo> overlays = camera().overlays();
    ASSERT_EQ(overlays.size(), 2u);
    for (const vc::OverlayInfo &info : overlays) {
        EXPECT_TRUE(info.shown) << info.width;
        EXPECT_EQ(info.pixels.size(), size_t(info.width) * info.height * 4);
        EXPECT_EQ(wrong_pixels(info, colour_of(info.width == 16 ? 1 : 2)), 0u) << info.width;
    }
}

TEST_F(RestartReusingIds, AnOverlayIdOfMinusOneIsAFailedCreateTriedAgain) {
    ASSERT_NO_FATAL_FAILURE(init());
    create(fixed_size(32, 32));
    camera().fail_dbus("Get", 1, vc::DbusFailure::replying("(<int32 -1>,)"));
    const Outcome o = redraw();
    ASSERT_TRUE(o.failed);
    EXPECT_EQ(o.code, TESSRA_ERROR_SERVICE) << o.describe();
    EXPECT_TRUE(contains(o.message, "The overlay service gave the overlay no id (OverlayId -1)"))
        << o.message;
    // The overlay that got no id is removed, not kept for ever.
    const size_t streams = drawn_streams().size();
    EXPECT_EQ(camera().overlays().size(), streams - 1);
    EXPECT_EQ(camera().dbus_calls("RemoveOverlay").size(), 1u);
    EXPECT_FALSE(redraw().failed);
    std::string why;
    EXPECT_TRUE(every_stream_shows({{32, 32}}, &why)) << why;
}

// =============================================================================================
// The overlay service restarting alone

using OverlayServiceRestart = CrashTest;

TEST_F(OverlayServiceRestart, EachRestartMakesTheOverlaysAnewWithNoDescriptorLeft) {
    ASSERT_NO_FATAL_FAILURE(init());
    const std::vector<std::pair<int, int>> sizes = {{16, 16}, {128, 64}};
    for (const auto &[w, h] : sizes)
        create(fixed_size(w, h));
    ASSERT_FALSE(redraw().failed);
    std::string why;
    ASSERT_TRUE(every_stream_shows(sizes, &why)) << why;
    const std::string vanished = "on_overlay_service_vanished(): com.vorn.Overlay2 vanished";
    auto vanishes = [&] { return syslog_count(LOG_WARNING, vanished); };
    // Settled once: the first restart makes the descriptors the later ones reuse.
    const std::multiset<std::string> before = descriptor_kinds();

    for (size_t round = 1; round <= 30; ++round) {
        SCOPED_TRACE(round);
        ErrorHolder e;
        ASSERT_TRUE(camera().release_name(vc::kOverlayBusName, true, e.out())) << e.message();
        ASSERT_TRUE(camera().own_name(vc::kOverlayBusName, e.out())) << e.message();
        // The library hears of it on its main loop.
        ASSERT_TRUE(wait_main_loop([&] { return vanishes() == round; })) << logged();
        const Outcome o = redraw();
        EXPECT_FALSE(o.failed) << o.describe();
        ASSERT_TRUE(every_stream_shows(sizes, &why)) << why;
        // A resize after the restart makes the overlay anew, at its new size only.
        if (round % 10 == 5) {
            ErrorHolder r;
            tessra_set_overlay_size(2, 64, 32, r.out());
            EXPECT_FALSE(redraw().failed);
            tessra_set_overlay_size(2, 128, 64, r.out());
            EXPECT_FALSE(redraw().failed);
            ASSERT_TRUE(every_stream_shows(sizes, &why)) << why;
        }
    }
    // No kind of descriptor has grown. (One of GLib's own may close meanwhile: fewer is fine.)
    std::multiset<std::string> now;
    const bool flat = wait_main_loop([&] {
        now = descriptor_kinds();
        for (const std::string &kind : now) {
            if (now.count(kind) > before.count(kind))
                return false;
        }
        return true;
    });
    EXPECT_TRUE(flat) << "before:\n" << describe(before) << "now:\n" << describe(now);
}

// =============================================================================================
// Buffers in the camera device ("1.1") that do not lie in it

struct DeviceCase {
    const char *name;
    // The getBuffer reply's "buffer" (an offset in the device), from the device's size.
    std::function<long long(long long device_size)> offset;
    bool small_device;
};

void PrintTo(const DeviceCase &c, std::ostream *os) {
    *os << c.name;
}

class DeviceBounds : public CrashTest, public ::testing::WithParamInterface<DeviceCase> {
protected:
    vc::Config camera_config() const override {
        vc::Config config;
        config.versions = {"1.1"};
        return config;
    }
};

TEST_P(DeviceBounds, AreRefusedAndTheNextRedrawDraws) {
    const DeviceCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_NO_FATAL_FAILURE(draw_on_first_stream_only());
    ErrorHolder e;
    create(fixed_size(64, 64));
    ASSERT_FALSE(redraw().failed);
    // One 64x64 overlay with three buffers of 16384 bytes: the device holds 49152 bytes.
    const long long device_size = 3 * 64 * 64 * 4;
    if (c.small_device) {
        // The overlay made anew (a resize) gets an empty device.
        camera().fail_dbus("OpenCameraDevice", 1, vc::DbusFailure::replying("(handle 0,)", 1));
        tessra_set_overlay_size(1, 32, 32, e.out());
    } else {
        camera().fail_command(
            "getBuffer", 1,
            vc::CommandFailure::raw_text(
                "{\"data\":{\"buffer\":" + std::to_string(c.offset(device_size)) + "}}"));
    }
    const Outcome o = redraw();
    ASSERT_TRUE(o.failed);
    EXPECT_EQ(o.code, TESSRA_ERROR_GRAPHICS) << o.describe();
    EXPECT_TRUE(o.message.rfind("Failed to mmap the overlay buffer: ", 0) == 0) << o.message;
    // A bad offset was one reply's; a device too small stays with its overlay until that is
    // made anew.
    if (c.small_device)
        tessra_set_overlay_size(1, 64, 64, e.out());
    EXPECT_FALSE(redraw().failed);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, DeviceBounds,
    ::testing::Values(
        DeviceCase{"beyond_the_end", [](long long size) { return size + 4096; }, false},
        DeviceCase{"across_the_end", [](long long size) { return size - 4096; }, false},
        DeviceCase{"negative", [](long long) { return -16384; }, false},
        DeviceCase{"device_smaller_than_the_buffer", nullptr, true}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

// =============================================================================================
// Calls back into the library from inside a callback

// What a callback tries, and what it got.
std::function<void()> reentry;
std::vector<std::string> reentry_errors;

void record(GError *error) {
    reentry_errors.push_back(error != nullptr ? std::to_string(error->code) + " " + error->message
                                              : "no error");
    g_clear_error(&error);
}

void paint_and_reenter(void *context, int id, const tessra_stream_info *stream,
                       tessra_pos_type pos_type, float x, float y, int w, int h, void *user) {
    paint_solid(context, id, stream, pos_type, x, y, w, h, user);
    if (reentry)
        reentry();
}

struct ReentryCase {
    const char *call;
    std::function<void()> run;
};

void PrintTo(const ReentryCase &c, std::ostream *os) {
    *os << c.call;
}

class CallsFromCallbacks : public CrashTest, public ::testing::WithParamInterface<ReentryCase> {
protected:
    void TearDown() override {
        reentry = nullptr;
        reentry_errors.clear();
        CrashTest::TearDown();
    }
};

TEST_P(CallsFromCallbacks, AreRefusedFromTheRenderCallback) {
    const ReentryCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(init(paint_and_reenter));
    create(fixed_size(16, 16));
    reentry = c.run;
    EXPECT_FALSE(redraw().failed);
    reentry = nullptr;
    const size_t streams = drawn_streams().size();
    ASSERT_EQ(reentry_errors.size(), streams);
    for (const std::string &got : reentry_errors)
        EXPECT_EQ(got, std::string("5000 ") + c.call +
                           "() can not be called from the render callback: the callback runs "
                           "under the library's locks");
    // Nothing happened: one overlay, drawn on every stream.
    EXPECT_FALSE(redraw().failed);
    std::string why;
    EXPECT_TRUE(every_stream_shows({{16, 16}}, &why)) << why;
}

const tessra_overlay_data small = fixed_size(8, 8);

INSTANTIATE_TEST_SUITE_P(
    Calls, CallsFromCallbacks,
    ::testing::Values(ReentryCase{"tessra_redraw",
                                  [] {
                                      GError *e = nullptr;
                                      tessra_redraw(&e);
                                      record(e);
                                  }},
                      ReentryCase{"tessra_reload_streams",
                                  [] {
                                      GError *e = nullptr;
                                      tessra_reload_streams(&e);
                                      record(e);
                                  }},
                      ReentryCase{"tessra_init",
                                  [] {
                                      GError *e = nullptr;
                                      tessra_settings s = cairo_settings(paint_and_reenter);
                                      tessra_init(&s, &e);
                                      record(e);
                                  }},
                      ReentryCase{"tessra_create_overlay",
                                  [] {
                                      GError *e = nullptr;
                                      EXPECT_EQ(tessra_create_overlay(&small, nullptr, &e), -1);
                                      record(e);
                                  }},
                      ReentryCase{"tessra_destroy_overlay",
                                  [] {
                                      GError *e = nullptr;
                                      tessra_destroy_overlay(1, &e);
                                      record(e);
                                  }},
                      ReentryCase{"tessra_set_overlay_position",
                                  [] {
                                      GError *e = nullptr;
                                      tessra_set_overlay_position(1, TESSRA_POS_RELATIVE, 0.5f,
                                                                  0.5f, &e);
                                      record(e);
                                  }},
                      ReentryCase{"tessra_set_overlay_size",
                                  [] {
                                      GError *e = nullptr;
                                      tessra_set_overlay_size(1, 32, 32, &e);
                                      record(e);
                                  }}),
    [](const auto &test_info) { return std::string(test_info.param.call); });

using CallsFromOtherCallbacks = CrashTest;

TEST_F(CallsFromOtherCallbacks, CleanupIsRefusedAndLoggedAndRedrawFromTheOthers) {
    ASSERT_NO_FATAL_FAILURE(init(paint_and_reenter));
    create(fixed_size(16, 16));
    // tessra_cleanup() has no error to report to: it logs, and cleans nothing up.
    reentry = [] { tessra_cleanup(); };
    EXPECT_FALSE(redraw().failed);
    reentry = nullptr;
    EXPECT_TRUE(tessra_test::syslog_has(
        LOG_ERR, "tessra_cleanup(): tessra_cleanup() can not be called from the render callback: "
                 "the callback runs under the library's locks; nothing was cleaned up"));
    EXPECT_FALSE(redraw().failed);
    EXPECT_EQ(tessra_create_overlay(&small, nullptr, nullptr), 2);

    // The adjustment callback runs under the same locks.
    tessra_set_adjustment_callback([](int, const tessra_stream_info *, tessra_pos_type *, float *,
                                      float *, int *, int *, void *) {
        GError *e = nullptr;
        tessra_redraw(&e);
        record(e);
    });
    EXPECT_FALSE(redraw().failed);
    tessra_set_adjustment_callback(nullptr);
    ASSERT_FALSE(reentry_errors.empty());
    EXPECT_EQ(reentry_errors.front(), "5000 tessra_redraw() can not be called from the adjustment "
                                      "callback: the callback runs under the library's locks");
    reentry_errors.clear();

    // The stream-select callback runs under the stream-list lock only: a redraw is refused,
    // an overlay may be created.
    tessra_set_stream_select_callback([](int, int, int, int, int, int) -> gboolean {
        GError *e = nullptr;
        tessra_redraw(&e);
        record(e);
        return TRUE;
    });
    ErrorHolder reload;
    tessra_reload_streams(reload.out());
    EXPECT_EQ(reload.error, nullptr) << reload.message();
    ASSERT_FALSE(reentry_errors.empty());
    EXPECT_EQ(reentry_errors.front(), "5000 tessra_redraw() can not be called from the "
                                      "stream-select callback: the callback runs under the "
                                      "library's locks");
    reentry_errors.clear();
    tessra_set_stream_select_callback([](int, int, int, int, int, int) -> gboolean {
        GError *e = nullptr;
        tessra_create_overlay(&small, nullptr, &e);
        record(e);
        return TRUE;
    });
    tessra_reload_streams(reload.out());
    EXPECT_EQ(reload.error, nullptr) << reload.message();
    ASSERT_FALSE(reentry_errors.empty());
    EXPECT_EQ(reentry_errors.front(), "no error");
    reentry_errors.clear();
}

// =============================================================================================
// A second tessra_init() without tessra_cleanup()

using SecondInit = CrashTest;

TEST_F(SecondInit, IsRefusedAndKeepsTheOverlays) {
    ASSERT_NO_FATAL_FAILURE(init());
    EXPECT_EQ(create(fixed_size(16, 16)), 1);
    tessra_settings s = cairo_settings(paint_solid);
    ErrorHolder e;
    tessra_init(&s, e.out());
    ASSERT_NE(e.error, nullptr);
    EXPECT_EQ(e.error->code, TESSRA_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(e.error->message,
                 "The library is already initialized: call tessra_cleanup() first");
    EXPECT_EQ(create(fixed_size(128, 64)), 2);
    EXPECT_FALSE(redraw().failed);
    std::string why;
    EXPECT_TRUE(every_stream_shows({{16, 16}, {128, 64}}, &why)) << why;
    // After a clean-up it may follow, and ids start at 1 again.
    tessra_cleanup();
    tessra_init(&s, e.out());
    EXPECT_EQ(e.error, nullptr) << e.message();
    EXPECT_EQ(create(fixed_size(16, 16)), 1);
}

} // namespace
