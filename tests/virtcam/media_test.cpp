// SPDX-License-Identifier: MIT
// Footage as a camera's scene and recordings of composed streams: the in-process camera with
// a VideoScene, and the tessra-virtcam daemon with --source and --record. The footage is made
// here with GStreamer (videotestsrc into a WebM file), and every recording is decoded back
// with GStreamer.
#include "client.h"
#include "compose.h"
#include "control.h"
#include "daemon_process.h"
#include "media.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace tessra_test {
namespace {

using virtcam::CameraConfig;
using virtcam::Config;
using virtcam::SceneClock;
using virtcam::StreamConfig;
using virtcam::SurfacePtr;
using virtcam::VideoScene;

// Lets a unique_ptr own one reference to a GStreamer object, so early returns and failed checks
// still give it back. It drops only the reference. A pipeline must already be in the NULL state by
// then, which the functions below see to themselves.
struct GstUnref {
    void operator()(gpointer p) const { gst_object_unref(p); }
};
using ElementPtr = std::unique_ptr<GstElement, GstUnref>;

// Asks the element registry, so GStreamer has to be initialised first. The test that calls this
// makes its footage beforehand, and run_pipeline goes through media_init. The factory's reference
// is given back at once, and afterwards the pointer is only compared with null.
bool have_element(const char *name) {
    GstElementFactory *factory = gst_element_factory_find(name);
    if (factory)
        gst_object_unref(factory);
    return factory != nullptr;
}

// Runs a gst-launch style pipeline to its end; "" or the error.
std::string run_pipeline(const std::string &description) {
    ErrorPtr err;
    if (!virtcam::media_init(out(err)))
        return error_text(err);
    ElementPtr pipeline(gst_parse_launch(description.c_str(), out(err)));
    if (!pipeline || err)
        return std::string("parse: ") + error_text(err);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline.get());
    GstMessage *message = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string result = message ? "" : "no end within 60 s";
    if (message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError *e = nullptr;
        gst_message_parse_error(message, &e, nullptr);
        result = e ? e->message : "error";
        g_clear_error(&e);
    }
    if (message)
        gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return result;
}

// `frames` frames of videotestsrc's `pattern` at `fps`, encoded into a WebM file.
std::string make_footage(const std::string &path, const char *pattern, int frames, int fps,
                         int width = 320, int height = 240) {
    // num-buffers makes the source end by itself, which gives run_pipeline the end of stream it
    // waits for. 50 frames at 25 a second make 2 s of footage. The path is quoted so that the
    // pipeline parser takes one with spaces as a single value.
    return run_pipeline(
        "videotestsrc pattern=" + std::string(pattern) + " num-buffers=" + std::to_string(frames) +
        " ! video/x-raw,width=" + std::to_string(width) + ",height=" + std::to_string(height) +
        ",framerate=" + std::to_string(fps) +
        "/1 ! videoconvert ! vp8enc ! webmmux ! filesink location=\"" + path + "\"");
}

// A video file decoded to its end: its frame count, whether it ended cleanly, and the frames
// asked for (BGRA).
struct Decoded {
    bool ended = false; // the end of stream reached, no error
    std::string error;
    // Counts each decoded frame, kept or not, so it can be compared with the count a recorder
    // reports.
    size_t frames = 0;
    int width = 0, height = 0;
    // Keyed by the frame's index from 0. Each value is the whole picture, 4 bytes a pixel, with no
    // padding between rows.
    std::map<size_t, std::vector<uint8_t>> kept;

    // Channel c (0 blue, 1 green, 2 red) of pixel (x, y) of kept frame `index`.
    int channel(size_t index, int x, int y, int c) const {
        // Throws when frame `index` was not kept, so check `kept` first. In a picture 960 wide,
        // pixel (12, 98) starts at byte (98 * 960 + 12) * 4 = 376368, and `c` picks blue, green or
        // red from there.
        return kept.at(index)[(static_cast<size_t>(y) * width + x) * 4 + c];
    }
};

// Decodes `path`; `keep(frame_count_so_far)` says which frames to keep.
Decoded decode(const std::string &path, const std::function<bool(size_t)> &keep = {}) {
    Decoded d;
    ErrorPtr err;
    if (!virtcam::media_init(out(err))) {
        d.error = error_text(err);
        return d;
    }
    ElementPtr pipeline(gst_parse_launch(
        ("filesrc location=\"" + path +
         "\" ! decodebin ! videoconvert ! video/x-raw,format=BGRA ! appsink name=sink sync=false")
            .c_str(),
        out(err)));
    if (!pipeline || err) {
        d.error = error_text(err);
        return d;
    }
    ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    GstBus *bus = gst_element_get_bus(pipeline.get());
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    for (;;) {
        GstSample *sample =
            gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 100 * GST_MSECOND);
        if (!sample) {
            if (gst_app_sink_is_eos(GST_APP_SINK(sink.get())) || g_get_monotonic_time() > deadline)
                break;
            if (GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
                GError *e = nullptr;
                gst_message_parse_error(m, &e, nullptr);
                d.error = e ? e->message : "error";
                g_clear_error(&e);
                gst_message_unref(m);
                break;
            }
            continue;
        }
        GstCaps *caps = gst_sample_get_caps(sample);
        const GstStructure *s = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(s, "width", &d.width);
        gst_structure_get_int(s, "height", &d.height);
        if (keep && keep(d.frames)) {
            GstMapInfo map;
            GstBuffer *buffer = gst_sample_get_buffer(sample);
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                d.kept[d.frames].assign(map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
            }
        }
        gst_sample_unref(sample);
        ++d.frames;
    }
    d.ended = d.error.empty() && gst_app_sink_is_eos(GST_APP_SINK(sink.get()));
    if (GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError *e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        d.error = e ? e->message : "error";
        d.ended = false;
        g_clear_error(&e);
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return d;
}

// Reads one pixel of a 32-bit image surface as 0xAARRGGBB. The flush finishes pending drawing
// before the memory is read directly. The stride counts bytes, so the row offset is added before
// the cast to 32-bit pixels.
uint32_t pixel(cairo_surface_t *surface, int x, int y) {
    cairo_surface_flush(surface);
    const unsigned char *data = cairo_image_surface_get_data(surface);
    return reinterpret_cast<const uint32_t *>(data +
                                              y * cairo_image_surface_get_stride(surface))[x];
}

// Exact comparison of all 32 bits of each pixel, with no tolerance. It suits surfaces composed in
// this process, not pictures that went through an encoder separately. Surfaces of different sizes
// are unequal.
bool same_pixels(cairo_surface_t *a, cairo_surface_t *b) {
    const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b))
        return false;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (pixel(a, x, y) != pixel(b, x, y))
                return false;
    return true;
}

// The share of pixels whose channels are all below 40.
double dark_share(cairo_surface_t *surface) {
    const int w = cairo_image_surface_get_width(surface),
              h = cairo_image_surface_get_height(surface);
    size_t dark = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t p = pixel(surface, x, y);
            // The comparison adds 1 or 0. 0xFF202020 counts as dark, with 32 in each channel, and
            // 0xFFFF0000 does not, because red is 255. The top byte is ignored.
            dark += ((p >> 16) & 0xFF) < 40 && ((p >> 8) & 0xFF) < 40 && (p & 0xFF) < 40;
        }
    // The surface needs at least one pixel, or this divides zero by zero.
    return static_cast<double>(dark) / (static_cast<double>(w) * h);
}

// --- the scene, in process ---------------------------------------------------------------

class MediaSceneTest : public VirtcamTest {
protected:
    // Streams 0 and 1 share camera 1 at two sizes, so one scene has to serve both. Stream 2
    // belongs to camera 2, which gets no scene in these tests and serves as the control.
    Config camera_config() const override {
        Config config;
        // Drops the streams a default Config brings, so that only the three below exist.
        config.streams.clear();
        for (const auto &[id, camera, w, h] : std::vector<std::tuple<int, const char *, int, int>>{
                 {0, "1", 640, 360}, {1, "1", 320, 240}, {2, "2", 320, 240}}) {
            StreamConfig s;
            s.id = id;
            s.camera = camera;
            s.width = w;
            s.height = h;
            config.streams.push_back(s);
        }
        return config;
    }
    TempDir dir;
};

TEST_F(MediaSceneTest, FootageArrivesOnEveryStreamOfItsCameraAtTheStreamsSize) {
    const std::string footage = dir.path + "/ball.webm";
    ASSERT_EQ(make_footage(footage, "ball", 50, 25), "");
    // GStreamer scales to 640x360; 320x240 is asked for later and scaled from that.
    ErrorPtr err;
    std::shared_ptr<VideoScene> scene =
        VideoScene::open(footage, {{640, 360}}, 1920, 1080, out(err));
    ASSERT_TRUE(scene) << error_text(err);
    frames().set_scene(1, scene);
    ASSERT_TRUE(scene->wait_for_frame(2, 10000));

    std::map<int, SurfacePtr> first;
    for (const StreamConfig &s : camera().streams()) {
        SCOPED_TRACE(s.id);
        SceneClock clock;
        SurfacePtr frame = frames().compose(s.id, &clock);
        ASSERT_TRUE(frame);
        EXPECT_EQ(cairo_image_surface_get_width(frame.get()), s.width);
        EXPECT_EQ(cairo_image_surface_get_height(frame.get()), s.height);
        virtcam::StreamGeometry geometry{s.id, s.width, s.height, s.width, s.height};
        SurfacePtr pattern(virtcam::compose_frame(geometry, {}));
        if (s.camera == "1") {
            // The ball on black: mostly dark, nothing of the test pattern.
            EXPECT_GE(clock.number, 2u);
            EXPECT_GE(camera().scene_frame(s.id), clock.number); // it may have moved on
            EXPECT_GT(dark_share(frame.get()), 0.8);
            EXPECT_FALSE(same_pixels(frame.get(), pattern.get()));
        } else {
            EXPECT_EQ(clock.number, 0u);
            EXPECT_EQ(camera().scene_frame(s.id), 0u);
            EXPECT_TRUE(same_pixels(frame.get(), pattern.get()));
        }
        first[s.id] = std::move(frame);
    }

    // The scene moves on: the ball is elsewhere on both of camera 1's streams.
    ASSERT_TRUE(scene->wait_for_frame(scene->clock().number + 5, 10000));
    for (int id : {0, 1}) {
        SurfacePtr later = frames().compose(id);
        EXPECT_FALSE(same_pixels(later.get(), first[id].get())) << id;
    }
    EXPECT_TRUE(same_pixels(frames().compose(2).get(), first[2].get()));
}

TEST_F(MediaSceneTest, SyncedTimestampsStepWithTheSourcesFrameDurationAcrossItsLoop) {
    // 10 frames at 25 a second: 40 ms each, looped every 0.4 s.
    const std::string footage = dir.path + "/short.webm";
    ASSERT_EQ(make_footage(footage, "ball", 10, 25), "");
    ErrorPtr err;
    std::shared_ptr<VideoScene> scene =
        VideoScene::open(footage, {{640, 360}}, 1920, 1080, out(err));
    ASSERT_TRUE(scene) << error_text(err);
    EXPECT_EQ(scene->frame_duration_usec(), 40000);
    frames().set_scene(1, scene);

    const int id = overlay_id(create_overlay(overlay_properties(0, "64x64"), out(err)));
    ASSERT_GT(id, 0) << error_text(err);
    CommandSocket socket = CommandSocket::open();
    std::vector<long long> times; // microseconds
    ASSERT_TRUE(scene->wait_for_frame(1, 10000));
    while (times.size() < 25) {
        // A frame later than the one the last answer named (the scene may have moved on
        // between a look at its clock and the camera's answer, so the answer is what counts).
        while (!times.empty() && 1000LL * 1000000 + scene->clock().pts_usec <= times.back())
            ASSERT_TRUE(scene->wait_for_frame(scene->clock().number + 1, 10000));
        ASSERT_TRUE(socket.send(buffer_request(id, true)));
        UniqueFd fd = socket.receive_fd(out(err));
        ASSERT_TRUE(fd.valid()) << error_text(err);
        const std::string reply = socket.receive();
        JsonPtr json = parse_reply(reply);
        const json_t *ts = json_object_get(json.get(), "timestamp");
        ASSERT_TRUE(json_is_object(ts)) << reply;
        times.push_back(json_integer_value(json_object_get(ts, "sec")) * 1000000 +
                        json_integer_value(json_object_get(ts, "usec")));
        EXPECT_EQ(error_code(socket.exchange(submit_request(id, buffer_handle(reply)))), 0);
    }
    // From 1000 s on, each a whole number of frames after the one before it, through every
    // pass over the video.
    EXPECT_GE(times.front(), 1000LL * 1000000);
    for (size_t i = 1; i < times.size(); ++i) {
        const long long step = times[i] - times[i - 1];
        EXPECT_GT(step, 0) << i;
        EXPECT_EQ(step % 40000, 0) << i << ": " << step;
    }
    EXPECT_GE(times.back() - times.front(), 24LL * 40000); // past two loops
}

// --- the daemon ---------------------------------------------------------------------------

// A disk that fills up after `limit` bytes of any file the process writes: the file-size limit
// of the process (writes past it fail with EFBIG, and SIGXFSZ is ignored so that they only
// fail).
void limit_file_size(gpointer limit) {
    const rlim_t bytes = static_cast<rlim_t>(GPOINTER_TO_SIZE(limit));
    const rlimit r = {bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &r);
    signal(SIGXFSZ, SIG_IGN);
}

// tessra-virtcam as a process, its error output in a file. With `file_limit`, no file it
// writes grows past that many bytes (a full disk).
class Daemon : public DaemonProcess {
public:
    Daemon(const std::vector<std::string> &extra, const std::string &log, size_t file_limit = 0)
        : DaemonProcess(VIRTCAM_DAEMON, extra, nullptr, file_limit ? limit_file_size : nullptr,
                        GSIZE_TO_POINTER(file_limit)),
          log_(log) {}
    // Signals it and waits for its end; the exit status, its error output in `errors`. With a
    // `timeout_ms`, -1 when it has not ended by then (it is killed with the object).
    int end(int signal, std::string &errors, int timeout_ms = -1) {
        const int status = DaemonProcess::end(signal, timeout_ms);
        if (status == -1 && pid() > 0)
            return -1;
        errors = said_ + read_errors();
        return status;
    }
    // Waits until its error output says `text`; false after `timeout_ms`.
    bool wait_said(const std::string &text, int timeout_ms) {
        const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
        while (said_.find(text) == std::string::npos) {
            const gint64 left = (deadline - g_get_monotonic_time()) / 1000;
            pollfd p = {error_fd(), POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
                return false;
            char buffer[512];
            const ssize_t n = read(error_fd(), buffer, sizeof buffer);
            if (n <= 0)
                return false;
            said_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    // A call on the control object over the daemon's bus.
    VariantPtr control(const char *method, GVariant *parameters, GError **error) {
        ObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
            address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error));
        if (!bus)
            return nullptr;
        return VariantPtr(g_dbus_connection_call_sync(
            bus.get(), virtcam::kGraphicsBusName, virtcam::kControlPath, virtcam::kControlInterface,
            method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, error));
    }
    // Runs `argv` with the daemon's bus as the system bus; its exit status.
    int run_client(const std::vector<std::string> &args, GPid *pid = nullptr) {
        gchar **env =
            g_environ_setenv(g_get_environ(), "DBUS_SYSTEM_BUS_ADDRESS", address().c_str(), TRUE);
        std::vector<const char *> argv;
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        int status = -1;
        if (pid) {
            g_spawn_async(nullptr, const_cast<char **>(argv.data()), env, G_SPAWN_DO_NOT_REAP_CHILD,
                          nullptr, nullptr, pid, nullptr);
            status = 0;
        } else {
            g_spawn_sync(nullptr, const_cast<char **>(argv.data()), env, G_SPAWN_DEFAULT, nullptr,
                         nullptr, nullptr, nullptr, &status, nullptr);
        }
        g_strfreev(env);
        return status;
    }

private:
    std::string log_;
    std::string said_; // its error output read so far
};

// The files a recording into `path` is being written into (PATH.XXXXXX.part beside it).
std::vector<std::string> part_files(const std::string &path) {
    tessra::CharPtr dir(g_path_get_dirname(path.c_str()));
    tessra::CharPtr base(g_path_get_basename(path.c_str()));
    const std::string prefix = std::string(base.get()) + ".";
    std::vector<std::string> found;
    if (GDir *d = g_dir_open(dir.get(), 0, nullptr)) {
        while (const char *name = g_dir_read_name(d)) {
            const std::string n = name;
            if (n.rfind(prefix, 0) == 0 && n.size() == prefix.size() + 11 &&
                g_str_has_suffix(name, ".part"))
                found.push_back(std::string(dir.get()) + "/" + n);
        }
        g_dir_close(d);
    }
    return found;
}

// Waits until the recording into `path` has written at least `bytes` bytes (into its part
// file, beside it).
bool wait_for_recording(const std::string &path, off_t bytes, int timeout_ms = 30000) {
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
    for (;;) {
        for (const std::string &part : part_files(path)) {
            struct stat st = {};
            if (stat(part.c_str(), &st) == 0 && st.st_size >= bytes)
                return true;
        }
        if (g_get_monotonic_time() > deadline)
            return false;
        g_usleep(20000);
    }
}

// The whole of a file; "" when it cannot be read.
std::string contents(const std::string &path) {
    gchar *text = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path.c_str(), &text, &size, nullptr))
        return "";
    std::string out(text, size);
    g_free(text);
    return out;
}

TEST(MediaDaemonTest, ARecordingOfTheClockDecodesToItsFramesWithTheOverlayWhereItWasPut) {
    TempDir dir;
    // A white scene at 960x540: the clock's box (480x120 source pixels at -0.95, -0.75) is
    // 240x60 at (24, 68), a 3-pixel white frame around 60 % black.
    Daemon daemon({"--source", "1=testsrc:white", "--stream", "0:1:960x540:h264"}, dir.path);
    ASSERT_FALSE(daemon.address().empty());
    GPid clock = -1;
    daemon.run_client({EXAMPLE_CLOCK, "60"}, &clock);
    ASSERT_EQ(daemon.run_client(
                  {VIRTCAM_DAEMON, "--wait-overlays", "0:2", "--bus-address", daemon.address()}),
              0);

    ErrorPtr err;
    const std::string path = dir.path + "/clock.webm";
    ASSERT_TRUE(daemon.control("StartRecording", g_variant_new("(is)", 0, path.c_str()), out(err)))
        << error_text(err);
    // A second recording of the same stream, and a stream that is not being recorded, are
    // refused with their reasons.
    ErrorPtr twice;
    EXPECT_FALSE(
        daemon.control("StartRecording", g_variant_new("(is)", 0, path.c_str()), out(twice)));
    EXPECT_NE(std::string(error_text(twice)).find("being recorded already"), std::string::npos)
        << error_text(twice);
    ErrorPtr not_recording;
    EXPECT_FALSE(daemon.control("StopRecording", g_variant_new("(i)", 5), out(not_recording)));
    EXPECT_EQ(remote_name(not_recording.get()), virtcam::kErrorNoSuchStream);

    ASSERT_TRUE(wait_for_recording(path, 4096));
    VariantPtr stopped = daemon.control("StopRecording", g_variant_new("(i)", 0), out(err));
    ASSERT_TRUE(stopped) << error_text(err);
    guint64 frames = 0, dropped = 0;
    g_variant_get(stopped.get(), "(tt)", &frames, &dropped);
    kill(clock, SIGTERM);
    waitpid(clock, nullptr, 0);
    ASSERT_GT(frames, 0u);

    const Decoded d = decode(path, [&](size_t i) { return i == frames / 2; });
    EXPECT_TRUE(d.ended) << d.error;
    EXPECT_EQ(d.frames, frames);
    ASSERT_EQ(d.width, 960);
    ASSERT_EQ(d.height, 540);
    ASSERT_EQ(d.kept.count(frames / 2), 1u);
    struct Probe {
        const char *what;
        int x, y;
        int expected; // every colour channel, within 40 (compression)
    };
    const Probe probes[] = {
        {"the scene left of the box", 12, 98, 255},      {"the box's left frame", 25, 98, 255},
        {"inside the box, above the time", 60, 76, 102}, {"the scene below the box", 60, 140, 255},
        {"the scene above the box", 150, 50, 255},
    };
    for (const Probe &p : probes)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(d.channel(frames / 2, p.x, p.y, c), p.expected, 40) << p.what << " " << c;
    std::string errors;
    EXPECT_EQ(daemon.end(SIGTERM, errors), 0) << errors;
}

TEST(MediaDaemonTest, TheSyncedExampleDrawsForFramesOfTheFootage) {
    // The synced example through the library: the frame times it was handed are frames of
    // the 25-a-second footage (40 ms apart), from 1000 s on.
    TempDir dir;
    const std::string footage = dir.path + "/ball.webm";
    ASSERT_EQ(make_footage(footage, "ball", 50, 25), "");
    Daemon daemon({"--source", "1=" + footage, "--stream", "0:1:640x360:h264"}, dir.path);
    ASSERT_FALSE(daemon.address().empty());
    // Built here instead of through run_client, because the example's standard output is needed.
    gchar **env = g_environ_setenv(g_get_environ(), "DBUS_SYSTEM_BUS_ADDRESS",
                                   daemon.address().c_str(), TRUE);
    const char *argv[] = {EXAMPLE_SYNCED, "2", nullptr};
    gchar *out = nullptr;
    int status = -1;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), env, G_SPAWN_DEFAULT, nullptr,
                             nullptr, &out, nullptr, &status, nullptr));
    g_strfreev(env);
    const std::string said = out ? out : "";
    g_free(out);
    // True only for a normal exit with code 0.
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << said;
    unsigned buffers = 0;
    long long first_s = 0, first_us = 0, last_s = 0, last_us = 0;
    // The part after the point is read as a whole number of microseconds, which relies on six
    // printed digits: "1000.040000" gives 1000 and 40000, joined below to 1000040000.
    ASSERT_EQ(std::sscanf(said.c_str(),
                          "synced: %u buffers drawn, frame times %lld.%lld s to %lld.%lld s",
                          &buffers, &first_s, &first_us, &last_s, &last_us),
              5)
        << said;
    const long long first = first_s * 1000000 + first_us, last = last_s * 1000000 + last_us;
    EXPECT_GT(buffers, 1u);
    EXPECT_GE(first, 1000LL * 1000000);
    EXPECT_GT(last, first);
    // The 1000 s start is itself a multiple of 40 ms, 1000000000 / 40000 = 25000, so the absolute
    // time can be tested as well as the difference.
    EXPECT_EQ(first % 40000, 0) << first;
    EXPECT_EQ((last - first) % 40000, 0) << last - first;
}

TEST(MediaDaemonTest, TerminatedDuringARecordingItLeavesAFileThatPlaysToItsEnd) {
    TempDir dir;
    const std::string footage = dir.path + "/ball.webm";
    ASSERT_EQ(make_footage(footage, "ball", 50, 25), "");
    struct Case {
        const char *file;
        int signal;
        const char *encoder;
    };
    const Case cases[] = {
        {"term.webm", SIGTERM, "vp8enc"},
        {"int.webm", SIGINT, "vp8enc"},
        {"term.mkv", SIGTERM, "x264enc"},
        {"term.mp4", SIGTERM, "x264enc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // H.264 needs the optional encoder, and a decoder (gstreamer1.0-libav) to check it.
        if (!have_element(c.encoder) ||
            (g_str_equal(c.encoder, "x264enc") && !have_element("avdec_h264"))) {
            std::printf("[  NOTE    ] %s left out: it needs the GStreamer elements %s and "
                        "avdec_h264 (gstreamer1.0-plugins-ugly, gstreamer1.0-libav)\n",
                        c.file, c.encoder);
            continue;
        }
        const std::string path = dir.path + "/" + c.file;
        Daemon daemon(
            {"--source", "1=" + footage, "--stream", "0:1:640x360:h264", "--record", "0=" + path},
            dir.path);
        ASSERT_FALSE(daemon.address().empty());
        ASSERT_TRUE(wait_for_recording(path, 4096));
        std::string errors;
        const int status = daemon.end(c.signal, errors);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << errors;
        unsigned long long frames = 0, dropped = 0;
        const std::string said = "recorded stream 0 into " + path + ": ";
        const size_t at = errors.find(said);
        ASSERT_NE(at, std::string::npos) << errors;
        ASSERT_EQ(std::sscanf(errors.c_str() + at + said.size(), "%llu frames, %llu dropped",
                              &frames, &dropped),
                  2)
            << errors;
        const Decoded d = decode(path);
        EXPECT_TRUE(d.ended) << d.error;
        EXPECT_EQ(d.frames, frames);
        EXPECT_EQ(d.width, 640);
    }
}

// A recording goes into a file of its own beside its target and replaces the target only when
// it has ended: the file there keeps its bytes while it runs, and a link there is replaced
// itself, never written through. SIGHUP ends the camera as SIGTERM does.
TEST(MediaDaemonTest, ARecordingReplacesItsTargetOnlyWhenItEnds) {
    TempDir dir;
    const std::string kept = dir.path + "/keep.webm", link = dir.path + "/link.webm",
                      victim = dir.path + "/victim";
    std::ofstream(kept) << "precious\n";
    std::ofstream(victim) << "not named\n";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    Daemon daemon({"--source", "1=testsrc:ball", "--stream", "0:1:320x240:h264", "--stream",
                   "1:1:320x240:h264", "--record", "0=" + kept, "--record", "1=" + link},
                  dir.path);
    ASSERT_FALSE(daemon.address().empty());
    ASSERT_TRUE(wait_for_recording(kept, 4096));
    ASSERT_TRUE(wait_for_recording(link, 4096));
    EXPECT_EQ(contents(kept), "precious\n");
    EXPECT_EQ(contents(victim), "not named\n");
    // The private bus's folder, which the end removes.
    const std::string address = daemon.address();
    const size_t at = address.find("path=");
    ASSERT_NE(at, std::string::npos) << address;
    tessra::CharPtr bus_dir(g_path_get_dirname(
        address.substr(at + 5, address.find_first_of(",;", at) - at - 5).c_str()));
    ASSERT_TRUE(g_file_test(bus_dir.get(), G_FILE_TEST_IS_DIR)) << bus_dir.get();

    std::string errors;
    const int status = daemon.end(SIGHUP, errors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << errors;
    EXPECT_TRUE(decode(kept).ended);
    struct stat st = {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was written through";
    EXPECT_TRUE(decode(link).ended);
    EXPECT_EQ(contents(victim), "not named\n");
    EXPECT_TRUE(part_files(kept).empty());
    EXPECT_TRUE(part_files(link).empty());
    EXPECT_FALSE(g_file_test(bus_dir.get(), G_FILE_TEST_EXISTS)) << bus_dir.get();
}

// A start that is refused, or that fails after the recordings began, leaves every file as it
// was and none of its own: no option creates, truncates or replaces a file until all of them
// are accepted. A FIFO or a device is refused, not opened (which would block the start).
TEST(MediaDaemonTest, ARefusedStartLeavesEveryFileAsItWas) {
    TempDir dir;
    const std::string kept = dir.path + "/keep.webm", fifo = dir.path + "/fifo.webm",
                      footage_fifo = dir.path + "/footage.webm";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(footage_fifo.c_str(), 0600), 0);
    const std::string folder = dir.path + "/folder.webm";
    ASSERT_EQ(g_mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says;
    };
    const std::string keep = "0=" + kept;
    const std::vector<Case> cases = {
        {{"--record", keep, "--record", "1=" + dir.path + "/x.avi"}, 2, {"x.avi", ".webm"}},
        {{"--record", keep, "--record", "1=" + fifo}, 2, {fifo, "not a regular file"}},
        {{"--record", keep, "--record", "1=" + folder}, 2, {folder, "not a regular file"}},
        {{"--record", keep, "--source", "1=" + footage_fifo},
         2,
         {footage_fifo, "not a regular file"}},
        {{"--record", keep, "--source", "1=file://" + footage_fifo},
         2,
         {footage_fifo, "not a regular file"}},
        {{"--record", keep, "--source", "1=/dev/zero"}, 2, {"/dev/zero", "not a regular file"}},
        {{"--record", keep, "--stream", "0:1:64x64:h264", "--stream", "1:1:99999x1:h264"},
         2,
         {"99999x1"}},
        // The camera served and recorded already when the pid file failed.
        {{"--record", keep, "--pid-file", dir.path + "/no/such/folder/pid"}, 1, {"--pid-file"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args[3]);
        std::ofstream(kept) << "precious\n";
        // Refused, it ends by itself: signal 0 only waits for that.
        Daemon daemon(c.args, dir.path);
        std::string said;
        const int status = daemon.end(0, said, 60000);
        ASSERT_NE(status, -1) << "the start hangs";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << said;
        for (const std::string &text : c.says)
            EXPECT_NE(said.find(text), std::string::npos) << text << " in: " << said;
        EXPECT_EQ(contents(kept), "precious\n");
        EXPECT_TRUE(part_files(kept).empty());
    }
    // Nothing beside them: the files the test made, and no other.
    std::vector<std::string> names;
    if (GDir *d = g_dir_open(dir.path.c_str(), 0, nullptr)) {
        while (const char *name = g_dir_read_name(d))
            names.push_back(name);
        g_dir_close(d);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"fifo.webm", "folder.webm", "footage.webm", "keep.webm"}));
    g_rmdir(folder.c_str());
}

TEST(MediaDaemonTest, ARecordingThatFailsWhileRunningIsReportedAndTheCameraServesOn) {
    TempDir dir;
    // A disk that fills up after 1 MB: snow at 1080p passes it within a few seconds, while
    // 64x64 takes more than half a minute.
    const std::string path = dir.path + "/full.webm";
    std::ofstream(path) << "precious\n";
    Daemon daemon({"--source", "1=testsrc:snow", "--stream", "0:1:1920x1080:h264", "--stream",
                   "1:1:64x64:h264"},
                  dir.path, 1 << 20);
    ASSERT_FALSE(daemon.address().empty());
    ErrorPtr err;
    ASSERT_TRUE(daemon.control("StartRecording", g_variant_new("(is)", 0, path.c_str()), out(err)))
        << error_text(err);
    // It fails on its own, and StopRecording says so afterwards.
    EXPECT_TRUE(daemon.wait_said("recording of stream 0 into " + path + ": ", 60000));
    ErrorPtr failed;
    EXPECT_FALSE(daemon.control("StopRecording", g_variant_new("(i)", 0), out(failed)));
    EXPECT_NE(std::string(error_text(failed)).find("The recording into " + path + " failed"),
              std::string::npos)
        << error_text(failed);
    // The file that was there is left as it was, and nothing of the failed one stays.
    EXPECT_EQ(contents(path), "precious\n");
    EXPECT_TRUE(part_files(path).empty());
    // The camera goes on: it answers, and records again.
    EXPECT_TRUE(daemon.control("ListStreams", nullptr, out(err))) << error_text(err);
    const std::string again = dir.path + "/again.webm";
    ASSERT_TRUE(daemon.control("StartRecording", g_variant_new("(is)", 1, again.c_str()), out(err)))
        << error_text(err);
    ASSERT_TRUE(wait_for_recording(again, 4096));
    // The failure, stopped long before, still makes the end's status: a CI job sees it.
    std::string errors;
    const int status = daemon.end(SIGTERM, errors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << errors;
    EXPECT_NE(errors.find("1 recording failed (stream 0 into " + path + "): exit status 1"),
              std::string::npos)
        << errors;
    // The log names the recording and the cause.
    EXPECT_NE(errors.find("recording of stream 0 into " + path + ": "), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("recorded stream 1 into " + again + ": "), std::string::npos) << errors;
    EXPECT_TRUE(decode(again).ended);
}

// A file that fails while the encoder lags behind (its input queue full): the failure is
// reported, StopRecording answers, and SIGTERM ends the camera.
TEST(MediaDaemonTest, ARecordingThatFailsBehindALaggingEncoderStillEnds) {
    TempDir dir;
    const std::string path = dir.path + "/full.webm";
    // One encoder thread on 4K frames: it takes longer than a frame time for each. The disk
    // is full after 64 kB.
    g_setenv("TESSRA_VIRTCAM_ENCODER_THREADS", "1", TRUE);
    Daemon daemon(
        {"--source", "1=testsrc:snow", "--stream", "0:1:3840x2160:h264", "--record", "0=" + path},
        dir.path, 64 << 10);
    g_unsetenv("TESSRA_VIRTCAM_ENCODER_THREADS");
    ASSERT_FALSE(daemon.address().empty());
    EXPECT_TRUE(daemon.wait_said("recording of stream 0 into " + path + ": ", 60000));
    ErrorPtr failed;
    EXPECT_FALSE(daemon.control("StopRecording", g_variant_new("(i)", 0), out(failed)));
    EXPECT_NE(std::string(error_text(failed)).find("The recording into " + path + " failed"),
              std::string::npos)
        << error_text(failed);
    std::string errors;
    const int status = daemon.end(SIGTERM, errors, 60000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << errors;
    EXPECT_FALSE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
    EXPECT_TRUE(part_files(path).empty());
}

// Runs the daemon once for each bad argument and expects it to end by itself with status 2, say
// what is wrong, and print nothing on its standard output. The runs are synchronous, so a case
// that was accepted and served would block the test.
TEST(MediaDaemonTest, AnUnplayableSourceOrRecordingIsRefusedAtStartNamingIt) {
    TempDir dir;
    const std::string text = dir.path + "/notes.webm";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a daemon opens it.
    std::ofstream(text) << "not a video\n";
    const std::string audio = dir.path + "/tone.ogg";
    // A valid media file that holds only sound, to tell "no video" apart from a file that cannot
    // be read at all.
    ASSERT_EQ(run_pipeline("audiotestsrc num-buffers=20 ! audioconvert ! vorbisenc ! oggmux ! "
                           "filesink location=\"" +
                           audio + "\""),
              "");
    // Each string in `says` has to occur somewhere in the error output; their order does not
    // matter.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;
    };
    // The two recordings of same.webm are spelled differently, with "/./" in one, so comparing the
    // paths as plain text would miss the clash.
    const std::vector<Case> cases = {
        {{"--source", "1=/no/such/footage.webm"}, {"/no/such/footage.webm", "no such file"}},
        {{"--source", "1=" + text}, {text}},
        {{"--source", "1=" + audio}, {audio, "no video"}},
        {{"--source", "1=testsrc:sparkles"}, {"testsrc:sparkles", "no pattern \"sparkles\""}},
        {{"--source", "9=testsrc:ball"}, {"9=testsrc:ball", "no camera 9"}},
        {{"--source", "one=x.webm"}, {"Bad source \"one=x.webm\""}},
        {{"--record", "0=" + dir.path + "/out.avi"}, {"out.avi", ".webm, .mkv or .mp4"}},
        {{"--record", "7=" + dir.path + "/out.webm"}, {"no stream 7"}},
        {{"--record", "0=/no/such/dir/out.webm"}, {"/no/such/dir/out.webm"}},
        {{"--record", "0"}, {"Bad recording \"0\""}},
        {{"--stream", "0:1:320x240:h264", "--stream", "1:1:320x240:h264", "--record",
          "0=" + dir.path + "/same.webm", "--record", "1=" + dir.path + "/./same.webm"},
         {"recorded into " + dir.path + "/same.webm already"}},
        {{"--source", "1=testsrc:ball", "--wait-overlays", "1"}, {"go with a camera that serves"}},
    };
    for (const Case &c : cases) {
        // The second argument is the value under test in most cases and names the failing one in
        // the output.
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {VIRTCAM_DAEMON, "--private-bus"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<const char *> argv;
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        gchar *out = nullptr, *err = nullptr;
        int status = -1;
        ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv.data()), nullptr,
                                 G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, nullptr));
        const std::string said = err ? err : "";
        // An empty output shows that no bus address was printed, so no client could have taken the
        // daemon for ready.
        EXPECT_STREQ(out, ""); // nothing announced
        g_free(out);
        g_free(err);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << said;
        for (const std::string &s : c.says)
            EXPECT_NE(said.find(s), std::string::npos) << s << " in: " << said;
    }
}

} // namespace
} // namespace tessra_test
