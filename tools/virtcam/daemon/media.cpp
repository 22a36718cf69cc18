// SPDX-License-Identifier: MIT
// Footage as a camera's scene, and recordings of composed streams, with GStreamer.
//
// A scene's pipeline: the source (uridecodebin, or videotestsrc at the camera's size and 30
// frames a second) -> videoconvert -> tee, and for every stream size a branch queue ->
// videoscale -> BGRA caps of that size -> appsink. The appsinks do not sync to a clock: the
// scene's thread pulls one frame from every branch, waits until its presentation time is due
// on the monotonic clock, and then shows it. At the end of the video it seeks back to the
// start and counts the time on, so that the clock never goes back.
//
// A recording's pipeline: appsrc (BGRA at the stream's size and rate) -> videoconvert ->
// encoder -> muxer -> filesink. The recorder, a paced sink (sink.h), composes the stream once
// per frame time and pushes the frame without a copy (the buffer holds the composed surface).
// A frame time that passes while its thread is still busy is skipped and counted as dropped;
// the encoder's input queue is small, and a frame that finds it full is dropped too, so a slow
// encoder shows as dropped frames. The thread never waits on the pipeline: one that stops
// taking frames (a failing file, a stalled encoder) cannot keep it from stopping.
#include "media.h"

#include "glib_ptr.h"
#include "sink.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace tessra::virtcam {

namespace {

// GStreamer's owners, made by the owners header's OwnedBy.
template <typename T>
using GstPtr = OwnedBy<T, gst_object_unref>;
using MessagePtr = OwnedBy<GstMessage, gst_message_unref>;
using SamplePtr = OwnedBy<GstSample, gst_sample_unref>;
using CapsPtr = OwnedBy<GstCaps, gst_caps_unref>;

constexpr int kStartTimeoutMs = 10000;
constexpr int64_t kDefaultFrameUsec = 33333;

gint64 deadline_after(int ms) {
    return g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
}

// The error for a GStreamer element that is not installed: the factory and its Debian package.
void set_missing_element(const char *factory, GError **error) {
    const bool ugly = g_str_equal(factory, "x264enc");
    const bool good = g_str_equal(factory, "vp8enc") || g_str_equal(factory, "webmmux") ||
                      g_str_equal(factory, "matroskamux") || g_str_equal(factory, "mp4mux");
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                "the GStreamer element %s is not installed (Debian: %s)", factory,
                ugly   ? "gstreamer1.0-plugins-ugly"
                : good ? "gstreamer1.0-plugins-good"
                       : "gstreamer1.0-plugins-base");
}

// An element of `factory`, or an error that names the factory and its Debian package.
GstElement *make_element(const char *factory, const char *name, GError **error) {
    GstElement *element = gst_element_factory_make(factory, name);
    if (!element)
        set_missing_element(factory, error);
    return element;
}

// The first error (or warning, with `warnings`) message on the bus before `deadline`, or an
// end of stream / async-done as asked; the message, or null at the deadline.
MessagePtr wait_message(GstElement *pipeline, GstMessageType types, gint64 deadline) {
    GstPtr<GstBus> bus(gst_element_get_bus(pipeline));
    for (;;) {
        const gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0)
            return nullptr;
        MessagePtr message(
            gst_bus_timed_pop_filtered(bus.get(), static_cast<GstClockTime>(left) * 1000, types));
        if (message)
            return message;
    }
}

std::string error_text(GstMessage *message) {
    GError *raw = nullptr;
    gchar *debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING)
        gst_message_parse_warning(message, &raw, &debug);
    else
        gst_message_parse_error(message, &raw, &debug);
    ErrorPtr error(raw);
    CharPtr owned_debug(debug);
    return error ? error->message : "unknown error";
}

// Logs what the pipeline's bus holds now, with `who` in front: its warnings, and its first
// error (the ones after it follow from it). True when an error was among them.
bool drain_bus(GstElement *pipeline, const std::string &who) {
    GstPtr<GstBus> bus(gst_element_get_bus(pipeline));
    bool failed = false;
    while (MessagePtr message{gst_bus_pop_filtered(
        bus.get(), static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_WARNING))}) {
        const bool error = GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR;
        if (!failed)
            g_printerr("tessra-virtcam: %s: %s%s\n", who.c_str(),
                       error ? "" : "warning: ", error_text(message.get()).c_str());
        failed = failed || error;
    }
    return failed;
}

// Threads for an encoder: the cores this process may run on, less one for composing, from 1
// to 4 (TESSRA_VIRTCAM_ENCODER_THREADS overrides).
guint encoder_threads() {
    if (const char *forced = g_getenv("TESSRA_VIRTCAM_ENCODER_THREADS")) {
        guint64 n = 0;
        if (g_ascii_string_to_unsigned(forced, 10, 1, 16, &n, nullptr))
            return static_cast<guint>(n);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<guint>(std::clamp(cpus - 1, 1, 4));
}

struct MappedFrame {
    GstVideoFrame frame = {};
    bool mapped = false;
    MappedFrame() = default;
    MappedFrame(const MappedFrame &) = delete;
    MappedFrame &operator=(const MappedFrame &) = delete;
    ~MappedFrame() {
        if (mapped)
            gst_video_frame_unmap(&frame);
    }
};

} // namespace

bool media_init(GError **error) {
    static std::once_flag once;
    static bool ok = false;
    static std::string message;
    std::call_once(once, [] {
        GError *raw = nullptr;
        ok = gst_init_check(nullptr, nullptr, &raw);
        ErrorPtr owned(raw);
        if (!ok)
            message = owned ? owned->message : "unknown error";
    });
    if (!ok)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot start GStreamer: %s",
                    message.c_str());
    return ok;
}

// --- the scene ----------------------------------------------------------------------------

struct VideoScene::Impl {
    std::string source;
    GstPtr<GstElement> pipeline;
    struct Branch {
        int width = 0, height = 0;
        GstAppSink *sink = nullptr; // owned by the pipeline
        SceneFrame current;
    };
    std::vector<Branch> branches;
    GstElement *convert = nullptr; // owned by the pipeline; where the decoder's video goes
    std::atomic<bool> video_linked{false};
    int64_t duration_usec = kDefaultFrameUsec;

    std::thread thread;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    SceneClock clock;
    // Other sizes, scaled from the first branch on demand: size -> frame.
    mutable std::map<std::pair<int, int>, SceneFrame> scaled;

    bool build(int width, int height, const std::vector<std::pair<int, int>> &sizes,
               GError **error);
    bool preroll(GError **error);
    void run();
    // Pulls the next sample of every branch; false at the end of the video (or when
    // stopping / failed, with `failed` set for the latter).
    bool pull(std::vector<SamplePtr> &samples, bool &failed);
    bool wait_until_due(gint64 due);
};

namespace {

// uridecodebin's new pad: the first video pad goes to the converter.
void on_pad_added(GstElement *, GstPad *pad, gpointer data) {
    auto *d = static_cast<VideoScene::Impl *>(data);
    CapsPtr caps(gst_pad_get_current_caps(pad));
    if (!caps)
        caps.reset(gst_pad_query_caps(pad, nullptr));
    const GstStructure *s = caps ? gst_caps_get_structure(caps.get(), 0) : nullptr;
    if (!s || !g_str_has_prefix(gst_structure_get_name(s), "video/") || d->video_linked)
        return;
    GstPtr<GstPad> sink(gst_element_get_static_pad(d->convert, "sink"));
    if (gst_pad_link(pad, sink.get()) == GST_PAD_LINK_OK)
        d->video_linked = true;
}

// Every pad is out: a source without video can never start.
void on_no_more_pads(GstElement *decoder, gpointer data) {
    auto *d = static_cast<VideoScene::Impl *>(data);
    if (!d->video_linked)
        GST_ELEMENT_ERROR(decoder, STREAM, WRONG_TYPE, ("it has no video"), (nullptr));
}

// A local file to play must be a regular file: opening a FIFO or a device would block (or read
// for ever) inside the pipeline's start, before any deadline runs.
bool check_playable_file(const std::string &path, GError **error) {
    GStatBuf st;
    if (g_stat(path.c_str(), &st) != 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE,
                            "not a regular file (a FIFO, a device or a folder cannot be played)");
        return false;
    }
    return true;
}

// A file path as a URI; URIs as they are (a file:// URI checked as its file is).
bool source_uri(const std::string &source, std::string &uri, GError **error) {
    if (source.find("://") != std::string::npos) {
        CharPtr local(g_filename_from_uri(source.c_str(), nullptr, nullptr));
        if (local && !check_playable_file(local.get(), error))
            return false;
        uri = source;
        return true;
    }
    if (!check_playable_file(source, error))
        return false;
    CharPtr absolute(g_canonicalize_filename(source.c_str(), nullptr));
    CharPtr converted(g_filename_to_uri(absolute.get(), nullptr, error));
    if (!converted)
        return false;
    uri = converted.get();
    return true;
}

// Sets videotestsrc's "pattern" from its name or number; false for one it does not know.
bool set_pattern(GstElement *testsrc, const std::string &pattern, GError **error) {
    GParamSpec *param = g_object_class_find_property(G_OBJECT_GET_CLASS(testsrc), "pattern");
    GEnumClass *enums =
        param && G_IS_PARAM_SPEC_ENUM(param) ? G_PARAM_SPEC_ENUM(param)->enum_class : nullptr;
    const GEnumValue *value = enums ? g_enum_get_value_by_nick(enums, pattern.c_str()) : nullptr;
    guint64 number = 0;
    if (!value && enums &&
        g_ascii_string_to_unsigned(pattern.c_str(), 10, 0, G_MAXINT, &number, nullptr))
        value = g_enum_get_value(enums, static_cast<gint>(number));
    if (!value) {
        std::string names;
        for (guint i = 0; enums && i < enums->n_values; ++i)
            names += std::string(i ? ", " : "") + enums->values[i].value_nick;
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "videotestsrc has no pattern \"%s\" (it has %s)", pattern.c_str(),
                    names.c_str());
        return false;
    }
    g_object_set(testsrc, "pattern", value->value, nullptr);
    return true;
}

} // namespace

bool VideoScene::Impl::build(int width, int height, const std::vector<std::pair<int, int>> &sizes,
                             GError **error) {
    pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("scene"))));
    GstBin *bin = GST_BIN(pipeline.get());
    convert = make_element("videoconvert", nullptr, error);
    GstElement *tee = convert ? make_element("tee", nullptr, error) : nullptr;
    if (!tee) {
        if (convert)
            gst_object_unref(gst_object_ref_sink(convert));
        convert = nullptr;
        return false;
    }
    gst_bin_add_many(bin, convert, tee, nullptr);
    gst_element_link(convert, tee);

    static const char kTestPrefix[] = "testsrc:";
    if (source.rfind(kTestPrefix, 0) == 0) {
        GstElement *testsrc = make_element("videotestsrc", nullptr, error);
        if (!testsrc)
            return false;
        gst_bin_add(bin, testsrc);
        if (!set_pattern(testsrc, source.substr(sizeof kTestPrefix - 1), error))
            return false;
        GstElement *filter = make_element("capsfilter", nullptr, error);
        if (!filter)
            return false;
        gst_bin_add(bin, filter);
        CapsPtr caps(gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, width, "height",
                                         G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 30, 1,
                                         nullptr));
        g_object_set(filter, "caps", caps.get(), nullptr);
        gst_element_link_many(testsrc, filter, convert, nullptr);
        video_linked = true;
    } else {
        std::string uri;
        if (!source_uri(source, uri, error))
            return false;
        if (!gst_uri_is_valid(uri.c_str())) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                                "not a file or a URI");
            return false;
        }
        GstElement *decoder = make_element("uridecodebin", nullptr, error);
        if (!decoder)
            return false;
        gst_bin_add(bin, decoder);
        g_object_set(decoder, "uri", uri.c_str(), nullptr);
        g_signal_connect(decoder, "pad-added", G_CALLBACK(on_pad_added), this);
        g_signal_connect(decoder, "no-more-pads", G_CALLBACK(on_no_more_pads), this);
    }

    for (const auto &[w, h] : sizes) {
        GstElement *queue = make_element("queue", nullptr, error);
        GstElement *scale = queue ? make_element("videoscale", nullptr, error) : nullptr;
        GstElement *filter = scale ? make_element("capsfilter", nullptr, error) : nullptr;
        GstElement *sink = filter ? make_element("appsink", nullptr, error) : nullptr;
        if (!sink) {
            for (GstElement *e : {queue, scale, filter})
                if (e)
                    gst_object_unref(gst_object_ref_sink(e));
            return false;
        }
        gst_bin_add_many(bin, queue, scale, filter, sink, nullptr);
        CapsPtr caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width",
                                         G_TYPE_INT, w, "height", G_TYPE_INT, h,
                                         "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
        g_object_set(filter, "caps", caps.get(), nullptr);
        // The scene's thread paces the frames: no clock here, and little kept ahead.
        g_object_set(sink, "sync", FALSE, "max-buffers", 2u, "drop", FALSE, nullptr);
        g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time",
                     static_cast<guint64>(0), nullptr);
        if (!gst_element_link_many(tee, queue, scale, filter, sink, nullptr)) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot scale it to %dx%d", w, h);
            return false;
        }
        Branch branch;
        branch.width = w;
        branch.height = h;
        branch.sink = GST_APP_SINK(sink);
        branches.push_back(branch);
    }
    return true;
}

bool VideoScene::Impl::preroll(GError **error) {
    if (gst_element_set_state(pipeline.get(), GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
        MessagePtr message = wait_message(pipeline.get(), GST_MESSAGE_ERROR, deadline_after(0));
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s",
                    message ? error_text(message.get()).c_str() : "it does not start");
        return false;
    }
    MessagePtr message = wait_message(
        pipeline.get(), static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR),
        deadline_after(kStartTimeoutMs));
    if (!message || GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s",
                    message ? error_text(message.get()).c_str()
                            : "no frame decoded within 10 seconds");
        return false;
    }
    // The frame rate as the first branch sees it.
    SamplePtr sample(gst_app_sink_pull_preroll(branches.front().sink));
    GstCaps *caps = sample ? gst_sample_get_caps(sample.get()) : nullptr;
    const GstStructure *s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    int num = 0, den = 0;
    if (s && gst_structure_get_fraction(s, "framerate", &num, &den) && num > 0 && den > 0)
        duration_usec = std::max<int64_t>(1, static_cast<int64_t>(den) * 1000000 / num);
    return true;
}

bool VideoScene::Impl::pull(std::vector<SamplePtr> &samples, bool &failed) {
    samples.clear();
    for (Branch &branch : branches) {
        SamplePtr sample;
        while (!sample) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping)
                    return false;
            }
            if (drain_bus(pipeline.get(), "source " + source)) {
                failed = true;
                return false;
            }
            sample.reset(gst_app_sink_try_pull_sample(branch.sink, 100 * GST_MSECOND));
            if (!sample && gst_app_sink_is_eos(branch.sink))
                return false;
        }
        samples.push_back(std::move(sample));
    }
    return true;
}

bool VideoScene::Impl::wait_until_due(gint64 due) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(std::max<gint64>(0, due - g_get_monotonic_time()));
    changed.wait_until(lock, until, [&] { return stopping; });
    return !stopping;
}

void VideoScene::Impl::run() {
    const gint64 start = g_get_monotonic_time();
    int64_t loop_offset = 0; // the scene's time at which this pass over the video began
    int64_t next_offset = 0; // where the next pass begins: the end of the last frame
    int64_t first_pts = -1;  // the first frame's time in this pass
    uint64_t frames_in_pass = 0;
    std::vector<SamplePtr> samples;
    for (;;) {
        bool failed = false;
        if (!pull(samples, failed)) {
            bool stop = failed;
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = stop || stopping;
            }
            if (stop)
                break;
            if (frames_in_pass == 0) {
                g_printerr("tessra-virtcam: source %s: it ended without a frame; the scene "
                           "stays as it is\n",
                           source.c_str());
                break;
            }
            // The end of the video: from the start again, its time counted on.
            if (!gst_element_seek_simple(
                    pipeline.get(), GST_FORMAT_TIME,
                    static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0)) {
                g_printerr("tessra-virtcam: source %s: cannot go back to its start; the scene "
                           "stays on its last frame\n",
                           source.c_str());
                break;
            }
            loop_offset = next_offset;
            first_pts = -1;
            frames_in_pass = 0;
            continue;
        }
        GstBuffer *first = gst_sample_get_buffer(samples.front().get());
        const GstClockTime pts = first ? GST_BUFFER_PTS(first) : GST_CLOCK_TIME_NONE;
        const GstClockTime duration = first ? GST_BUFFER_DURATION(first) : GST_CLOCK_TIME_NONE;
        const int64_t frame_usec = GST_CLOCK_TIME_IS_VALID(duration) && duration > 0
                                       ? static_cast<int64_t>(duration / 1000)
                                       : duration_usec;
        int64_t t = next_offset;
        if (GST_CLOCK_TIME_IS_VALID(pts)) {
            const int64_t pts_usec = static_cast<int64_t>(pts / 1000);
            if (first_pts < 0)
                first_pts = pts_usec;
            t = std::max(next_offset, loop_offset + pts_usec - first_pts);
        }
        next_offset = t + frame_usec;
        ++frames_in_pass;
        if (!wait_until_due(start + t))
            break;

        std::vector<SceneFrame> frames;
        for (size_t i = 0; i < branches.size(); ++i) {
            SceneFrame frame;
            frame.width = branches[i].width;
            frame.height = branches[i].height;
            GstBuffer *buffer = gst_sample_get_buffer(samples[i].get());
            GstVideoInfo info;
            GstCaps *caps = gst_sample_get_caps(samples[i].get());
            if (buffer && caps && gst_video_info_from_caps(&info, caps) &&
                GST_VIDEO_INFO_WIDTH(&info) == frame.width &&
                GST_VIDEO_INFO_HEIGHT(&info) == frame.height) {
                // The frame stays mapped (and its buffer held) while someone holds its pixels.
                auto mapped = std::make_shared<MappedFrame>();
                if (gst_video_frame_map(&mapped->frame, &info, buffer, GST_MAP_READ)) {
                    mapped->mapped = true;
                    frame.stride = GST_VIDEO_FRAME_PLANE_STRIDE(&mapped->frame, 0);
                    const auto *data =
                        static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&mapped->frame, 0));
                    frame.pixels = std::shared_ptr<const uint8_t>(mapped, data);
                }
            }
            frames.push_back(std::move(frame));
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            clock.number += 1;
            clock.pts_usec = t;
            clock.duration_usec = frame_usec;
            for (size_t i = 0; i < branches.size(); ++i) {
                frames[i].clock = clock;
                branches[i].current = std::move(frames[i]);
            }
        }
        changed.notify_all();
    }
    // Failed or stopped: the last frame stays shown.
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    changed.notify_all();
}

VideoScene::VideoScene(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<VideoScene> VideoScene::open(const std::string &source,
                                             const std::vector<std::pair<int, int>> &sizes,
                                             int width, int height, GError **error) {
    if (!media_init(error))
        return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->source = source;
    std::vector<std::pair<int, int>> unique;
    for (const auto &size : sizes)
        if (size.first > 0 && size.second > 0 &&
            std::find(unique.begin(), unique.end(), size) == unique.end())
            unique.push_back(size);
    if (unique.empty())
        unique.emplace_back(width, height);
    ErrorPtr err;
    if (!impl->build(width, height, unique, out(err)) || !impl->preroll(out(err))) {
        if (impl->pipeline)
            gst_element_set_state(impl->pipeline.get(), GST_STATE_NULL);
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot play the source %s: %s",
                    source.c_str(), error_text(err));
        return nullptr;
    }
    gst_element_set_state(impl->pipeline.get(), GST_STATE_PLAYING);
    Impl *d = impl.get();
    std::shared_ptr<VideoScene> scene(new VideoScene(std::move(impl)));
    d->thread = std::thread([d] { d->run(); });
    return scene;
}

VideoScene::~VideoScene() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    if (impl_->thread.joinable())
        impl_->thread.join();
    if (impl_->pipeline)
        gst_element_set_state(impl_->pipeline.get(), GST_STATE_NULL);
    // The frames still shown hold buffers of the pipeline: let them go before it goes.
    impl_->branches.clear();
    impl_->scaled.clear();
}

SceneClock VideoScene::clock() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->clock;
}

int64_t VideoScene::frame_duration_usec() const {
    return impl_->duration_usec;
}

bool VideoScene::wait_for_frame(uint64_t number, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&] { return impl_->clock.number >= number; });
}

SceneFrame VideoScene::frame(int width, int height) const {
    SceneFrame source;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (const Impl::Branch &branch : impl_->branches)
            if (branch.width == width && branch.height == height)
                return branch.current;
        if (impl_->branches.empty() || !impl_->branches.front().current.pixels)
            return SceneFrame();
        auto it = impl_->scaled.find({width, height});
        if (it != impl_->scaled.end() &&
            it->second.clock.number == impl_->branches.front().current.clock.number)
            return it->second;
        source = impl_->branches.front().current;
    }
    // A size no branch makes: scaled here, once per scene frame.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        return SceneFrame();
    SurfacePtr from(cairo_image_surface_create_for_data(
        const_cast<unsigned char *>(source.pixels.get()), CAIRO_FORMAT_RGB24, source.width,
        source.height, source.stride));
    SurfacePtr to(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(from.get()) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_status(to.get()) != CAIRO_STATUS_SUCCESS)
        return SceneFrame();
    {
        CairoPtr cr(cairo_create(to.get()));
        cairo_scale(cr.get(), static_cast<double>(width) / source.width,
                    static_cast<double>(height) / source.height);
        cairo_set_source_surface(cr.get(), from.get(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
        cairo_paint(cr.get());
    }
    cairo_surface_flush(to.get());
    SceneFrame frame;
    frame.clock = source.clock;
    frame.width = width;
    frame.height = height;
    frame.stride = cairo_image_surface_get_stride(to.get());
    const uint8_t *data = cairo_image_surface_get_data(to.get());
    std::shared_ptr<cairo_surface_t> owner(to.release(), cairo_surface_destroy);
    frame.pixels = std::shared_ptr<const uint8_t>(owner, data);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->scaled[{width, height}] = frame;
    return frame;
}

// --- recordings ---------------------------------------------------------------------------

namespace {

// The encoder and muxer for the file's extension; false for one this camera does not write.
bool container_for(const std::string &path, const char *&encoder, const char *&muxer) {
    const char *dot = strrchr(path.c_str(), '.');
    const std::string extension = dot ? CharPtr(g_ascii_strdown(dot, -1)).get() : "";
    if (extension == ".webm") {
        encoder = "vp8enc";
        muxer = "webmmux";
    } else if (extension == ".mkv" || extension == ".mp4") {
        encoder = "x264enc";
        muxer = extension == ".mkv" ? "matroskamux" : "mp4mux";
    } else {
        return false;
    }
    return true;
}

} // namespace

bool check_recording_target(const std::string &path, GError **error) {
    const char *encoder = nullptr, *muxer = nullptr;
    if (!container_for(path, encoder, muxer)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                    "Cannot record into %s: its extension names no container this camera "
                    "writes (.webm, .mkv or .mp4)",
                    path.c_str());
        return false;
    }
    if (!media_init(error))
        return false;
    for (const char *factory : {"appsrc", "videoconvert", "capsfilter", encoder, muxer, "fdsink"}) {
        GstPtr<GstElementFactory> found(gst_element_factory_find(factory));
        if (!found) {
            ErrorPtr err;
            set_missing_element(factory, out(err));
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Cannot record into %s: %s%s",
                        path.c_str(), error_text(err),
                        g_str_equal(factory, "x264enc")
                            ? "; .webm needs no more than gstreamer1.0-plugins-good"
                            : "");
            return false;
        }
    }
    // A regular file there is replaced when the recording ends, and a link is replaced itself
    // (never written through); anything else (a folder, a FIFO, a device) is refused.
    GStatBuf st;
    if (g_lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_REGULAR_FILE,
                    "Cannot record into %s: it is not a regular file (a recording replaces a "
                    "file or a link, never a folder, a FIFO or a device)",
                    path.c_str());
        return false;
    }
    CharPtr dir(g_path_get_dirname(path.c_str()));
    if (!g_file_test(dir.get(), G_FILE_TEST_IS_DIR)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                    "Cannot record into %s: the folder %s does not exist", path.c_str(), dir.get());
        return false;
    }
    return true;
}

// A recording is written into a new file beside its target (FILE.XXXXXX.part, created for it
// alone) and moved onto the target's name when it has ended well: an existing file keeps its
// bytes until then, a link there is replaced rather than written through, and a run that is
// cut short leaves no half-written file under the target's name.
//
// It is a paced sink, its period the stream's frame time: the start callback sets the pipeline
// playing, each tick composes the stream and hands the frame to the encoder (a frame the
// encoder has no room for is a dropped one), and the stop callback ends the file. A pipeline
// that fails ends the sink from its own tick.
class Recordings::Recorder {
public:
    Recorder(const FrameSource &frames, int stream_id, std::string path,
             std::function<void(const RecordingResult &)> ended)
        : frames_(frames), ended_(std::move(ended)) {
        result_.stream_id = stream_id;
        result_.path = std::move(path);
    }
    ~Recorder() {
        request_stop(nullptr, true);
        if (sink_)
            sink_->stop(); // its thread ended, while what its callbacks use is still here
        if (pipeline_)
            gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
        // Not started, or refused before its sink ran: nothing of it stays.
        if (!part_.empty())
            g_unlink(part_.c_str());
    }

    bool start(int width, int height, int fps, GError **error);
    // Asks the sink to finish; `done` (may be null) is called from its thread once the file
    // is. With `discard`, the file is dropped instead of moved into place.
    void request_stop(std::function<void(const RecordingResult &, const GError *)> done,
                      bool discard = false);
    bool finished() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }
    // Waits for the end; the result.
    RecordingResult wait() {
        if (sink_)
            sink_->stop();
        std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }
    int stream_id() const { return result_.stream_id; }

private:
    bool create_part(GError **error);
    bool finish_file(bool ended_well);
    // The sink's callbacks, on its thread.
    bool play(GError **error);
    bool render(uint64_t tick);
    bool fail(); // ends the sink from its tick
    void finish();
    const FrameSource &frames_;
    std::function<void(const RecordingResult &)> ended_; // told every result, on the thread
    std::string part_;                                   // the file being written
    UniqueFd part_fd_;
    GstPtr<GstElement> pipeline_;
    GstAppSrc *source_ = nullptr; // owned by the pipeline
    int width_ = 0, height_ = 0, fps_ = 30;
    GstClockTime period_ = 0;
    std::string who_; // the recording, as the log names it
    // On the sink's thread alone.
    bool failed_ = false;
    bool size_noted_ = false;
    mutable std::mutex mutex_;
    bool discard_ = false;
    bool finished_ = false;
    std::function<void(const RecordingResult &, const GError *)> done_;
    RecordingResult result_;
    int eos_timeout_ms_ = 10000;
    guint64 max_queued_ = 0; // bytes waiting for the encoder, at most
    std::unique_ptr<Sink> sink_;

    friend class Recordings;
};

bool Recordings::Recorder::start(int width, int height, int fps, GError **error) {
    width_ = width;
    height_ = height;
    fps_ = fps > 0 ? fps : 30;
    const std::string &path = result_.path;
    const char *encoder_name = nullptr;
    const char *muxer_name = nullptr;
    if (!check_recording_target(path, error) || !container_for(path, encoder_name, muxer_name))
        return false;
    const bool webm = g_str_equal(encoder_name, "vp8enc");
    ErrorPtr err;
    pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("recording"))));
    GstElement *elements[6] = {};
    const char *factories[6] = {"appsrc",     "videoconvert", "capsfilter",
                                encoder_name, muxer_name,     "fdsink"};
    for (int i = 0; i < 6; ++i) {
        elements[i] = make_element(factories[i], nullptr, out(err));
        if (!elements[i]) {
            for (int j = 0; j < i; ++j)
                gst_object_unref(gst_object_ref_sink(elements[j]));
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Cannot record into %s: %s%s",
                        path.c_str(), error_text(err),
                        g_str_equal(factories[i], "x264enc") ? "; .webm needs no more than "
                                                               "gstreamer1.0-plugins-good"
                                                             : "");
            return false;
        }
        gst_bin_add(GST_BIN(pipeline_.get()), elements[i]);
    }
    source_ = GST_APP_SRC(elements[0]);
    const guint64 frame_bytes = static_cast<guint64>(width) * static_cast<guint64>(height) * 4;
    CapsPtr caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRA", "width",
                                     G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                                     GST_TYPE_FRACTION, fps_, 1, "pixel-aspect-ratio",
                                     GST_TYPE_FRACTION, 1, 1, nullptr));
    max_queued_ = frame_bytes * 3;
    g_object_set(elements[0], "caps", caps.get(), "format", GST_FORMAT_TIME, "block", FALSE,
                 "max-bytes", max_queued_, nullptr);
    CapsPtr i420(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr));
    g_object_set(elements[2], "caps", i420.get(), nullptr);
    // Real-time settings: the encoder must keep up with the stream on a desk machine.
    // The encoder's threads wait busily for each other: more of them than the cores this
    // process may run on (one left for composing) makes it many times slower, not faster.
    const guint threads = encoder_threads();
    if (webm) {
        const gint bitrate = static_cast<gint>(
            std::min<guint64>(frame_bytes / 4 * static_cast<guint64>(fps_) / 10, 20000000));
        g_object_set(elements[3], "deadline", static_cast<gint64>(1), "cpu-used", 8, "threads",
                     static_cast<gint>(threads), "target-bitrate", std::max(bitrate, 200000),
                     "keyframe-max-dist", fps_ * 2, nullptr);
    } else {
        gst_util_set_object_arg(G_OBJECT(elements[3]), "speed-preset", "ultrafast");
        gst_util_set_object_arg(G_OBJECT(elements[3]), "tune", "zerolatency");
        g_object_set(elements[3], "threads", threads, "key-int-max", static_cast<guint>(fps_ * 2),
                     nullptr);
    }
    if (!create_part(error))
        return false;
    g_object_set(elements[5], "fd", part_fd_.get(), nullptr);
    if (!gst_element_link_many(elements[0], elements[1], elements[2], elements[3], elements[4],
                               elements[5], nullptr)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                    "Cannot record into %s: the encoder does not take %dx%d", path.c_str(), width,
                    height);
        return false;
    }
    period_ = GST_SECOND / static_cast<GstClockTime>(fps_);
    who_ = "recording of stream " + std::to_string(result_.stream_id) + " into " + path;
    Sink::Options options;
    options.name = "virtcam-record";
    options.period = std::chrono::nanoseconds(period_);
    Sink::Callbacks callbacks;
    callbacks.start = [this](GError **e) { return play(e); };
    callbacks.render = [this](uint64_t tick) { return render(tick); };
    callbacks.stop = [this] { finish(); };
    sink_ = std::make_unique<Sink>(std::move(options), std::move(callbacks));
    return sink_->start(error);
}

bool Recordings::Recorder::play(GError **error) {
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
        return true;
    MessagePtr message = wait_message(pipeline_.get(), GST_MESSAGE_ERROR, deadline_after(0));
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot record into %s: %s",
                result_.path.c_str(),
                message ? error_text(message.get()).c_str() : "it does not start");
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    return false;
}

// A new file beside the target, made for this recording alone (O_EXCL: nothing that is there
// already, a link among them, is opened), with the mode a new file of the user's gets.
bool Recordings::Recorder::create_part(GError **error) {
    CharPtr name(g_strconcat(result_.path.c_str(), ".XXXXXX.part", nullptr));
    const int fd = g_mkstemp_full(name.get(), O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int code = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code),
                    "Cannot record into %s: cannot create %s: %s", result_.path.c_str(), name.get(),
                    g_strerror(code));
        return false;
    }
    part_fd_.reset(fd);
    part_ = name.get();
    return true;
}

// The end of the file: moved onto the target's name when the recording ended well, dropped
// otherwise. True when the target now holds the recording.
bool Recordings::Recorder::finish_file(bool ended_well) {
    part_fd_.reset();
    bool discard = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        discard = discard_;
    }
    const std::string part = std::move(part_);
    part_.clear();
    if (ended_well && !discard) {
        if (g_rename(part.c_str(), result_.path.c_str()) == 0)
            return true;
        const int code = errno;
        g_printerr("tessra-virtcam: recording of stream %d: cannot move %s onto %s: %s; the "
                   "recording stays in %s\n",
                   result_.stream_id, part.c_str(), result_.path.c_str(), g_strerror(code),
                   part.c_str());
        return false;
    }
    g_unlink(part.c_str());
    return false;
}

void Recordings::Recorder::request_stop(
    std::function<void(const RecordingResult &, const GError *)> done, bool discard) {
    RecordingResult result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        discard_ = discard_ || discard;
        if (done && !finished_) {
            done_ = std::move(done);
            done = nullptr;
        }
        result = result_;
    }
    if (sink_)
        sink_->request_stop();
    if (done) {
        // Finished already, on its own (it failed): answered at once.
        ErrorPtr err;
        if (!result.finished)
            g_set_error(out(err), G_IO_ERROR, G_IO_ERROR_FAILED,
                        "The recording into %s failed (see the camera's log)", result.path.c_str());
        done(result, err.get());
    }
}

// A tick: the stream's frame to the encoder; false when it was dropped.
bool Recordings::Recorder::render(uint64_t tick) {
    if (drain_bus(pipeline_.get(), who_))
        return fail();
    // The encoder has not taken the frames before: this one is dropped.
    if (gst_app_src_get_current_level_bytes(source_) >= max_queued_)
        return false;
    // The stream's shared frame, read in place: composed once for every looker (the live
    // view, a PNG, another recording) and kept alive by the buffer until the encoder is done.
    FramePtr shown = frames_.frame(result_.stream_id);
    cairo_surface_t *surface = shown ? shown->surface.get() : nullptr;
    if (!surface || cairo_image_surface_get_width(surface) != width_ ||
        cairo_image_surface_get_height(surface) != height_ ||
        cairo_image_surface_get_stride(surface) != width_ * 4) {
        if (!size_noted_)
            g_printerr("tessra-virtcam: %s: the stream %s; its frames are left out\n", who_.c_str(),
                       surface ? "changed its size" : "is gone");
        size_noted_ = true;
        return false;
    }
    const gsize size = static_cast<gsize>(width_) * static_cast<gsize>(height_) * 4;
    GstBuffer *buffer = gst_buffer_new_wrapped_full(
        GST_MEMORY_FLAG_READONLY, cairo_image_surface_get_data(surface), size, 0, size,
        new FramePtr(std::move(shown)), [](gpointer f) { delete static_cast<FramePtr *>(f); });
    GST_BUFFER_PTS(buffer) = tick * period_;
    GST_BUFFER_DURATION(buffer) = period_;
    if (gst_app_src_push_buffer(source_, buffer) != GST_FLOW_OK) {
        drain_bus(pipeline_.get(), who_);
        return fail();
    }
    return true;
}

// The pipeline failed (its error logged): the recording ends on this tick, and the file is
// dropped.
bool Recordings::Recorder::fail() {
    failed_ = true;
    sink_->request_stop();
    return false;
}

// The end of the recording, on the sink's thread: the file finished (or dropped), the result
// told.
void Recordings::Recorder::finish() {
    bool finished = false;
    bool discard = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        discard = discard_;
    }
    if (!failed_ && !discard) {
        // The end of stream through the muxer, so that the file plays to its end.
        gst_app_src_end_of_stream(source_);
        int timeout_ms = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            timeout_ms = eos_timeout_ms_;
        }
        MessagePtr message = wait_message(
            pipeline_.get(), static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR),
            deadline_after(timeout_ms));
        if (!message)
            g_printerr("tessra-virtcam: %s: the end of the file was not written within %d ms\n",
                       who_.c_str(), timeout_ms);
        else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR)
            g_printerr("tessra-virtcam: %s: %s\n", who_.c_str(), error_text(message.get()).c_str());
        finished = message && GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS;
    }
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    finished = finish_file(finished);

    // Final here: the sink ticks no more. The tick the pipeline failed on is no frame time
    // left out, the recording ended on it.
    const Sink::Counts counts = sink_->counts();
    std::function<void(const RecordingResult &, const GError *)> done;
    RecordingResult result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        result_.frames = counts.rendered;
        result_.dropped = counts.dropped - (failed_ ? 1 : 0);
        result_.finished = finished;
        finished_ = true;
        result = result_;
        done = std::move(done_);
        discard = discard_;
    }
    if (ended_ && !discard)
        ended_(result);
    if (done) {
        ErrorPtr err;
        if (!finished)
            g_set_error(out(err), G_IO_ERROR, G_IO_ERROR_FAILED,
                        "The recording into %s failed (see the camera's log)", result.path.c_str());
        done(result, err.get());
    }
}

Recordings::Recordings(const FrameSource &frames) : frames_(frames) {}

Recordings::~Recordings() {
    // What was not stopped by stop_all or StopRecording (a start that failed later on) is
    // dropped: no file of such a run is moved onto its target's name.
    std::vector<std::unique_ptr<Recorder>> all;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &[id, recorder] : active_)
            all.push_back(std::move(recorder));
        active_.clear();
        for (auto &recorder : finishing_)
            all.push_back(std::move(recorder));
        finishing_.clear();
    }
    for (auto &recorder : all)
        recorder->request_stop(nullptr, true);
    // Joined by their destructors.
}

std::vector<RecordingResult> Recordings::failures() const {
    std::lock_guard<std::mutex> lock(failures_mutex_);
    return failures_;
}

void Recordings::reap() {
    std::vector<std::unique_ptr<Recorder>> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = finishing_.begin(); it != finishing_.end();) {
            if ((*it)->finished()) {
                done.push_back(std::move(*it));
                it = finishing_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined here, outside the lock: each thread has called its `done` already.
}

bool Recordings::start_recording(int stream_id, const std::string &path, GError **error) {
    reap();
    if (!media_init(error))
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = active_.find(stream_id);
        if (it != active_.end() && !it->second->finished()) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS,
                        "Stream %d is being recorded already (into %s)", stream_id,
                        it->second->result_.path.c_str());
            return false;
        }
        if (it != active_.end()) {
            finishing_.push_back(std::move(it->second));
            active_.erase(it);
        }
    }
    int fps = 30;
    bool found = false;
    for (const StreamConfig &s : frames_.camera().streams()) {
        if (s.id == stream_id) {
            fps = s.fps;
            found = true;
        }
    }
    // The size a composed frame has (the stream's "Resolution" may differ from its config).
    SurfacePtr frame = found ? frames_.compose(stream_id) : SurfacePtr();
    if (!frame) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                    "Cannot record stream %d: no such stream", stream_id);
        return false;
    }
    auto recorder =
        std::make_unique<Recorder>(frames_, stream_id, path, [this](const RecordingResult &r) {
            if (r.finished)
                return;
            std::lock_guard<std::mutex> lock(failures_mutex_);
            failures_.push_back(r);
        });
    if (!recorder->start(cairo_image_surface_get_width(frame.get()),
                         cairo_image_surface_get_height(frame.get()), fps, error))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    active_[stream_id] = std::move(recorder);
    return true;
}

void Recordings::stop_recording(int stream_id,
                                std::function<void(const RecordingResult &, const GError *)> done) {
    reap();
    {
        // Asked to stop under the lock: once it is in finishing_, stop_all (at the camera's
        // end, on another thread) may wait for it and delete it.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = active_.find(stream_id);
        if (it != active_.end()) {
            Recorder *recorder = it->second.get();
            finishing_.push_back(std::move(it->second));
            active_.erase(it);
            recorder->request_stop(std::move(done));
            return;
        }
    }
    ErrorPtr err;
    g_set_error(out(err), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Stream %d is not being recorded",
                stream_id);
    done(RecordingResult(), err.get());
}

std::vector<RecordingResult> Recordings::stop_all(int timeout_ms) {
    // The recordings running (reported), and those asked to stop already (waited for).
    std::vector<std::unique_ptr<Recorder>> running, stopping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &[id, recorder] : active_)
            running.push_back(std::move(recorder));
        active_.clear();
        stopping = std::move(finishing_);
        finishing_.clear();
    }
    for (auto *list : {&running, &stopping}) {
        for (auto &recorder : *list) {
            {
                std::lock_guard<std::mutex> lock(recorder->mutex_);
                recorder->eos_timeout_ms_ = timeout_ms;
            }
            recorder->request_stop(nullptr);
        }
    }
    std::vector<RecordingResult> results;
    for (auto &recorder : running)
        results.push_back(recorder->wait());
    for (auto &recorder : stopping)
        recorder->wait();
    return results;
}

} // namespace tessra::virtcam
