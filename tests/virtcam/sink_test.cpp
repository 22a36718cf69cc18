// SPDX-License-Identifier: MIT
// The sinks' thread (its handshake, its ticks and their drops, its queue and its end), and the
// PNG files of WriteFrame and WriteFrames written on it while the bus answers everyone else.
#include "client.h"
#include "sink.h"

#include <cairo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessra_test {
namespace {

using virtcam::Sink;
using namespace std::chrono_literals;

// What a test waits for from a sink's thread: a list of what happened, and a wait for it with a
// deadline.
class Seen {
public:
    void add(const std::string &what) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            list_.push_back(what);
        }
        changed_.notify_all();
    }
    // Waits until `what` is in the list (30 s at most).
    bool wait_for(const std::string &what) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(
            lock, 30s, [&] { return std::find(list_.begin(), list_.end(), what) != list_.end(); });
    }
    std::vector<std::string> list() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> list_;
};

// Held until opened, from another thread.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

const char *refusal_text(Sink::Refusal why) {
    return why == Sink::Refusal::Full ? "full" : "stopped";
}

TEST(SinkTest, StartsWithAHandshake) {
    struct Case {
        const char *name;
        bool starts;
        const char *error; // the start callback's, or null for none
        const char *expected;
    };
    const Case cases[] = {
        {"started", true, nullptr, ""},
        {"refused with its reason", false, "No encoder", "No encoder"},
        {"refused without one", false, nullptr, "The sink test-sink did not start"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        std::thread::id started_on;
        Sink::Options options;
        options.name = "test-sink";
        Sink::Callbacks callbacks;
        callbacks.start = [&](GError **error) {
            started_on = std::this_thread::get_id();
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            seen.add(std::string("start on ") + name);
            if (c.error)
                g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, c.error);
            return c.starts;
        };
        callbacks.stop = [&] { seen.add("stop"); };
        Sink sink(options, callbacks);
        ErrorPtr err;
        EXPECT_EQ(sink.start(out(err)), c.starts);
        EXPECT_STREQ(err ? error_text(err) : "", c.expected);
        // The callback has run on the sink's own thread by the time start() returns.
        EXPECT_EQ(seen.list(), std::vector<std::string>{"start on test-sink"});
        EXPECT_NE(started_on, std::this_thread::get_id());

        // A request is taken only while the sink runs; a second start is refused.
        sink.push(
            {[&] { seen.add("served"); }, [&](Sink::Refusal why) { seen.add(refusal_text(why)); }});
        EXPECT_TRUE(seen.wait_for(c.starts ? "served" : "stopped"));
        ErrorPtr again;
        EXPECT_FALSE(sink.start(out(again)));
        sink.stop();
        const std::vector<std::string> expected =
            c.starts ? std::vector<std::string>{"start on test-sink", "served", "stop"}
                     : std::vector<std::string>{"start on test-sink", "stopped"};
        EXPECT_EQ(seen.list(), expected);
        sink.stop();
    }
}

// A clock the test moves on itself.
struct TestClock {
    std::atomic<int64_t> ms{0};
    Sink::Clock::time_point now() const {
        return Sink::Clock::time_point(std::chrono::milliseconds(ms.load()));
    }
};

TEST(SinkTest, TicksAtItsPeriodAndCountsWhatItSkips) {
    TestClock clock;
    Seen seen;
    Gate busy; // tick 2 renders until the test opens it
    Sink::Options options;
    options.period = 10ms;
    options.now = [&] { return clock.now(); };
    Sink *self = nullptr;
    Sink::Callbacks callbacks;
    callbacks.render = [&](uint64_t tick) {
        seen.add("tick " + std::to_string(tick) + " at " + std::to_string(clock.ms.load()));
        if (tick == 2)
            busy.pass();
        if (tick == 7)
            self->request_stop(); // it ends itself, as a recording whose file failed
        return tick != 1;         // tick 1 drops its own frame (its encoder was full, say)
    };
    Sink::Counts at_stop;
    callbacks.stop = [&] {
        at_stop = self->counts();
        seen.add("stop");
    };
    Sink sink(options, callbacks);
    self = &sink;
    ASSERT_TRUE(sink.start(nullptr));
    ASSERT_TRUE(seen.wait_for("tick 0 at 0")); // at once
    clock.ms = 9;
    sink.wake();
    clock.ms = 10;
    sink.wake();
    ASSERT_TRUE(seen.wait_for("tick 1 at 10"));
    clock.ms = 25;
    sink.wake();
    ASSERT_TRUE(seen.wait_for("tick 2 at 25"));
    // Busy with tick 2 for five periods: ticks 3 to 6 pass meanwhile and are skipped.
    clock.ms = 72;
    sink.wake();
    // A request waiting goes before the next tick.
    std::string answer;
    sink.push(
        {[&] { seen.add("request"); }, [&](Sink::Refusal why) { answer = refusal_text(why); }});
    busy.open();
    ASSERT_TRUE(seen.wait_for("stop"));
    sink.stop();
    EXPECT_EQ(seen.list(), (std::vector<std::string>{"tick 0 at 0", "tick 1 at 10", "tick 2 at 25",
                                                     "request", "tick 7 at 72", "stop"}));
    EXPECT_EQ(answer, "");
    // The same from the stop callback, where a recording takes its result.
    for (const Sink::Counts &counts : {sink.counts(), at_stop}) {
        EXPECT_EQ(counts.rendered, 3u); // 0, 2 and 7
        EXPECT_EQ(counts.dropped, 5u);  // 1 by its render, 3 to 6 skipped
        EXPECT_EQ(counts.served, 1u);
    }
}

// A render with nothing to do (a live view whose viewers have no room for a frame) counts as
// neither rendered nor dropped, and so do the ticks that pass until the sink is woken; a wake
// that comes while it renders keeps it ticking, and requests are served while it is idle.
TEST(SinkTest, AnIdleRenderCountsNothingUntilTheSinkIsWoken) {
    TestClock clock;
    Seen seen;
    Sink::Options options;
    options.period = 10ms;
    options.now = [&] { return clock.now(); };
    Sink *self = nullptr;
    Sink::Callbacks callbacks;
    callbacks.render = [&](uint64_t tick) -> Sink::Outcome {
        seen.add("tick " + std::to_string(tick) + " at " + std::to_string(clock.ms.load()));
        if (tick == 4)
            self->wake(); // a viewer made room as the render found none
        if (tick == 6)
            self->request_stop();
        return tick == 0 || tick == 4 || tick == 5 ? Sink::Outcome::idle() : true;
    };
    Sink sink(options, callbacks);
    self = &sink;
    // A request served after a tick's render: the sink has taken its outcome.
    auto served = [&](const std::string &name) {
        sink.push({[&, name] { seen.add(name); },
                   [&](Sink::Refusal why) { seen.add(refusal_text(why)); }});
        return seen.wait_for(name);
    };
    ASSERT_TRUE(sink.start(nullptr));
    ASSERT_TRUE(seen.wait_for("tick 0 at 0"));
    ASSERT_TRUE(served("served while idle"));
    clock.ms = 35; // ticks 1 and 2 pass while it is idle
    sink.wake();
    ASSERT_TRUE(seen.wait_for("tick 3 at 35"));
    clock.ms = 40;
    sink.wake();
    ASSERT_TRUE(seen.wait_for("tick 4 at 40"));
    clock.ms = 50; // not woken: it looks at the clock itself
    ASSERT_TRUE(seen.wait_for("tick 5 at 50"));
    ASSERT_TRUE(served("served while idle again"));
    clock.ms = 60;
    sink.wake();
    ASSERT_TRUE(seen.wait_for("tick 6 at 60"));
    sink.stop();
    EXPECT_EQ(seen.list(), (std::vector<std::string>{"tick 0 at 0", "served while idle",
                                                     "tick 3 at 35", "tick 4 at 40", "tick 5 at 50",
                                                     "served while idle again", "tick 6 at 60"}));
    const Sink::Counts counts = sink.counts();
    EXPECT_EQ(counts.rendered, 2u); // 3 and 6
    EXPECT_EQ(counts.dropped, 0u);
}

// A new period counts from the tick begun last, set by the render or by another thread.
TEST(SinkTest, ANewPeriodCountsFromTheLastTick) {
    TestClock clock;
    Seen seen;
    Sink::Options options;
    options.period = 10ms;
    options.now = [&] { return clock.now(); };
    Sink *self = nullptr;
    Sink::Callbacks callbacks;
    callbacks.render = [&](uint64_t tick) {
        seen.add("tick " + std::to_string(tick) + " at " + std::to_string(clock.ms.load()));
        if (tick == 0)
            self->set_period(25ms);
        return true;
    };
    Sink sink(options, callbacks);
    self = &sink;
    ASSERT_TRUE(sink.start(nullptr));
    ASSERT_TRUE(seen.wait_for("tick 0 at 0"));
    clock.ms = 27; // tick 1 due at 25 (it would be tick 2 at 10 a tick)
    sink.wake();
    ASSERT_TRUE(seen.wait_for("tick 1 at 27"));
    sink.set_period(5ms); // tick 2 due at 30, 5 after tick 1's 25
    clock.ms = 31;
    sink.wake();
    ASSERT_TRUE(seen.wait_for("tick 2 at 31"));
    sink.stop();
    EXPECT_EQ(seen.list(),
              (std::vector<std::string>{"tick 0 at 0", "tick 1 at 27", "tick 2 at 31"}));
    EXPECT_EQ(sink.counts().dropped, 0u);
}

TEST(SinkTest, AFullQueueAndAStopRefuseAtOnce) {
    Seen seen;
    Gate busy;
    Sink::Options options;
    options.max_waiting = 2;
    Sink sink(options, Sink::Callbacks());
    ASSERT_TRUE(sink.start(nullptr));
    auto request = [&](const std::string &name, bool hold = false) {
        return Sink::Request{
            [&, name, hold] {
                seen.add(name + " served");
                if (hold)
                    busy.pass();
            },
            [&, name](Sink::Refusal why) { seen.add(name + " " + refusal_text(why)); }};
    };
    EXPECT_TRUE(sink.push(request("a", true)));
    ASSERT_TRUE(seen.wait_for("a served"));
    EXPECT_TRUE(sink.push(request("b")));
    EXPECT_TRUE(sink.push(request("c")));
    EXPECT_FALSE(sink.push(request("d"))); // two wait already
    EXPECT_EQ(seen.list().back(), "d full");
    // Stopping answers those that wait at once, while the thread is still busy with "a".
    sink.request_stop();
    EXPECT_EQ(seen.list(),
              (std::vector<std::string>{"a served", "d full", "b stopped", "c stopped"}));
    busy.open();
    sink.stop();
    EXPECT_FALSE(sink.push(request("e")));
    EXPECT_EQ(seen.list(), (std::vector<std::string>{"a served", "d full", "b stopped", "c stopped",
                                                     "e stopped"}));
    EXPECT_EQ(sink.counts().served, 1u);
}

// --- WriteFrame and WriteFrames on the camera's PNG sink ---

// A connection of its own to the test bus: another client than the test's system bus.
ObjectPtr<GDBusConnection> connect_client() {
    ErrorPtr err;
    ObjectPtr<GDBusConnection> c(g_dbus_connection_new_for_address_sync(
        TestBus::address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, out(err)));
    EXPECT_TRUE(c) << error_text(err);
    return c;
}

// A FIFO where the camera writes a PNG: the writer cannot finish (it is held) until the test
// reads, since the pipe holds less than a 1080p frame.
class HeldPng {
public:
    explicit HeldPng(std::string path) : path_(std::move(path)) {
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0) << g_strerror(errno);
        fd_.reset(open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(fd_.valid()) << g_strerror(errno);
        fcntl(fd_.get(), F_SETPIPE_SZ, 4096);
        capacity_ = fcntl(fd_.get(), F_GETPIPE_SZ);
    }
    // Lets a writer that is still held go (a test that failed).
    ~HeldPng() {
        if (!released_)
            release();
    }
    // Waits until the writer has begun (30 s at most).
    bool begun() const {
        pollfd p = {fd_.get(), POLLIN, 0};
        return poll(&p, 1, 30000) == 1;
    }
    // Reads what the writer writes until it closes the file; the bytes, "" on a stall of 30 s.
    std::string release() {
        released_ = true;
        std::string bytes;
        char chunk[65536];
        for (;;) {
            pollfd p = {fd_.get(), POLLIN, 0};
            if (poll(&p, 1, 30000) != 1)
                return "";
            const ssize_t n = read(fd_.get(), chunk, sizeof chunk);
            if (n == 0)
                return bytes; // closed
            if (n > 0)
                bytes.append(chunk, static_cast<size_t>(n));
        }
    }
    int capacity() const { return capacity_; }

private:
    std::string path_;
    UniqueFd fd_;
    int capacity_ = 0;
    bool released_ = false;
};

// The size of the PNG in `bytes`, or 0x0.
std::pair<int, int> png_size(const std::string &bytes) {
    struct Reader {
        const std::string *bytes;
        size_t at = 0;
    } reader{&bytes};
    cairo_surface_t *png = cairo_image_surface_create_from_png_stream(
        [](void *closure, unsigned char *data, unsigned int length) {
            Reader &r = *static_cast<Reader *>(closure);
            if (r.bytes->size() - r.at < length)
                return CAIRO_STATUS_READ_ERROR;
            memcpy(data, r.bytes->data() + r.at, length);
            r.at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    std::pair<int, int> size{0, 0};
    if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS)
        size = {cairo_image_surface_get_width(png), cairo_image_surface_get_height(png)};
    cairo_surface_destroy(png);
    return size;
}

// Calls on the control object from one client, answered in a main context of the test's own.
class ControlCalls {
public:
    explicit ControlCalls(GDBusConnection *connection)
        : connection_(connection), context_(g_main_context_new()) {}
    // Sends the call; its answer is collected by wait().
    void send(const char *method, GVariant *parameters) {
        auto *slot = new std::pair<ControlCalls *, size_t>(this, answers_.size());
        answers_.emplace_back();
        g_main_context_push_thread_default(context_.get());
        g_dbus_connection_call(connection_, virtcam::kGraphicsBusName, virtcam::kControlPath,
                               virtcam::kControlInterface, method, parameters, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, on_answer, slot);
        g_main_context_pop_thread_default(context_.get());
    }
    // Waits until `count` answers have come (30 s at most).
    bool wait(size_t count) {
        const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
        while (answered_ < count && g_get_monotonic_time() < deadline)
            g_main_context_iteration(context_.get(), FALSE) || (g_usleep(1000), true);
        return answered_ >= count;
    }
    // "ok", or the error's D-Bus name and text; "" while unanswered.
    const std::string &answer(size_t i) const { return answers_[i]; }
    size_t answered() const { return answered_; }

private:
    static void on_answer(GObject *source, GAsyncResult *result, gpointer data) {
        std::unique_ptr<std::pair<ControlCalls *, size_t>> slot(
            static_cast<std::pair<ControlCalls *, size_t> *>(data));
        ErrorPtr err;
        VariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out(err)));
        std::string text = "ok";
        if (!reply) {
            const std::string name = remote_name(err.get());
            g_dbus_error_strip_remote_error(err.get());
            text = name + ": " + error_text(err);
        }
        slot->first->answers_[slot->second] = text;
        ++slot->first->answered_;
    }
    GDBusConnection *connection_;
    tessra::MainContextPtr context_;
    std::vector<std::string> answers_;
    size_t answered_ = 0;
};

class FrameWritingTest : public ControlledCameraTest {
protected:
    // Four 1920x1080 streams.
    virtcam::Config camera_config() const override {
        virtcam::Config config;
        config.streams.clear();
        for (int id = 0; id < 4; ++id) {
            virtcam::StreamConfig s;
            s.id = id;
            config.streams.push_back(s);
        }
        return config;
    }
};

TEST_F(FrameWritingTest, OthersAreAnsweredWhileFramesAreWritten) {
    TempDir dir;
    HeldPng held(dir.path + "/stream-0.png");
    ObjectPtr<GDBusConnection> writer = connect_client();
    ASSERT_TRUE(writer);
    ControlCalls calls(writer.get());
    calls.send("WriteFrames", g_variant_new("(s)", dir.path.c_str()));
    ASSERT_TRUE(held.begun());

    // Four 1080p frames are being written, and cannot be done until the test reads the first:
    // another client is answered meanwhile, on the bus and on its command channel.
    ErrorPtr err;
    VariantPtr resolution = call_graphics("GetSourceResolution", g_variant_new("(i)", 1), out(err));
    EXPECT_TRUE(resolution) << error_text(err);
    VariantPtr report(g_dbus_connection_call_sync(
        TestBus::system_bus(), virtcam::kGraphicsBusName, virtcam::kControlPath,
        virtcam::kControlInterface, "GetReport", nullptr, G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, out(err)));
    EXPECT_TRUE(report) << error_text(err);
    CommandSocket channel = CommandSocket::open();
    if (channel.valid()) {
        const std::string reply = channel.exchange(versions_request());
        EXPECT_NE(reply.find("apiVersions"), std::string::npos) << reply;
    }

    const std::string first = held.release();
    EXPECT_GT(first.size(), static_cast<size_t>(held.capacity())); // it was held
    EXPECT_EQ(png_size(first), std::make_pair(1920, 1080));
    ASSERT_TRUE(calls.wait(1));
    EXPECT_EQ(calls.answer(0), "ok");
    for (int id = 1; id < 4; ++id) {
        const std::string path = dir.path + "/stream-" + std::to_string(id) + ".png";
        EXPECT_TRUE(g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) << path;
    }
}

TEST_F(FrameWritingTest, SixteenWaitAndMoreAreRefusedUntilOneIsAnswered) {
    TempDir dir;
    HeldPng held(dir.path + "/held.png");
    ObjectPtr<GDBusConnection> writer = connect_client();
    ASSERT_TRUE(writer);
    ControlCalls calls(writer.get());
    calls.send("WriteFrame", g_variant_new("(is)", 0, (dir.path + "/held.png").c_str()));
    ASSERT_TRUE(held.begun());
    // Sixteen wait behind it; the seventeenth is answered at once.
    for (int i = 0; i < 17; ++i)
        calls.send("WriteFrame",
                   g_variant_new("(is)", 1, (dir.path + "/" + std::to_string(i) + ".png").c_str()));
    ASSERT_TRUE(calls.wait(1));
    EXPECT_EQ(calls.answer(17),
              "org.freedesktop.DBus.Error.LimitsExceeded: The camera is busy writing frames: 16 "
              "requests wait already; ask again once one is answered");
    EXPECT_EQ(calls.answered(), 1u);

    EXPECT_EQ(png_size(held.release()), std::make_pair(1920, 1080));
    ASSERT_TRUE(calls.wait(18));
    for (size_t i = 0; i < 17; ++i)
        EXPECT_EQ(calls.answer(i), "ok") << i;
}

TEST_F(FrameWritingTest, AStoppingCameraRefusesWhatWaits) {
    TempDir dir;
    HeldPng held(dir.path + "/held.png");
    ObjectPtr<GDBusConnection> writer = connect_client();
    ASSERT_TRUE(writer);
    ControlCalls calls(writer.get());
    calls.send("WriteFrame", g_variant_new("(is)", 0, (dir.path + "/held.png").c_str()));
    ASSERT_TRUE(held.begun());
    calls.send("WriteFrames", g_variant_new("(s)", (dir.path + "/all").c_str()));
    calls.send("WriteFrame", g_variant_new("(is)", 1, (dir.path + "/one.png").c_str()));
    // Both are with the camera once a later call of the same client is answered.
    ErrorPtr err;
    VariantPtr listed(g_dbus_connection_call_sync(
        writer.get(), virtcam::kGraphicsBusName, virtcam::kControlPath, virtcam::kControlInterface,
        "ListStreams", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, out(err)));
    EXPECT_TRUE(listed) << error_text(err);
    // The camera stops while the first is written: those that wait are answered at once, the
    // first once it is written.
    std::thread stopper([&] { camera().stop(); });
    const bool refused = calls.wait(2);
    std::string first = held.release();
    stopper.join();
    EXPECT_TRUE(refused);
    EXPECT_EQ(png_size(first), std::make_pair(1920, 1080));
    ASSERT_TRUE(calls.wait(3));
    EXPECT_EQ(calls.answer(0), "ok");
    EXPECT_EQ(calls.answer(1),
              "org.freedesktop.DBus.Error.Failed: The camera stopped before writing the frames");
    EXPECT_EQ(calls.answer(2),
              "org.freedesktop.DBus.Error.Failed: The camera stopped before writing the frame");
    EXPECT_FALSE(g_file_test((dir.path + "/one.png").c_str(), G_FILE_TEST_EXISTS));
}

} // namespace
} // namespace tessra_test
