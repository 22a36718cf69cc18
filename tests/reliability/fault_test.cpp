// SPDX-License-Identifier: MIT
// Faults of the camera's services while an application redraws, through tessra.h only: the
// daemon killed and started again, the overlay service alone gone, D-Bus calls that never
// answer, broken command exchanges in a redraw loop, and streams and palette changing in bursts.
#include "reliability.h"
#include "syslog_capture.h"
#include "control.h"
#include "test_bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

namespace vc = tessra::virtcam;
using namespace tessra::reliability;
using tessra_test::name_owner;
using tessra_test::syslog_lines;
using tessra_test::TestBus;
using tessra_test::wait_name_owner;

const std::string vanished_line = "on_name_vanished(): com.vorn.Graphics2 vanished";
const std::string appeared_line = "on_name_appeared(): com.vorn.Graphics2 appeared";

size_t syslog_count(int priority, const std::string &text) {
    size_t n = 0;
    for (const tessra_test::SyslogLine &line : syslog_lines())
        n += line.priority == priority && line.text == text ? 1 : 0;
    return n;
}

void init_cairo() {
    tessra_settings s = cairo_settings();
    ErrorHolder e;
    tessra_init(&s, e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
}

int create(const tessra_overlay_data &data) {
    ErrorHolder e;
    const int id = tessra_create_overlay(&data, nullptr, e.out());
    EXPECT_GE(id, 1) << e.message();
    return id;
}

// How the redraws of a test ended, for its report.
struct Tally {
    int ok = 0, unavailable = 0, other = 0;
    std::map<std::string, int> messages;

    void add(const Outcome &o) {
        if (!o.failed) {
            ++ok;
        } else if (o.unavailable()) {
            ++unavailable;
        } else {
            ++other;
            ++messages[o.describe().substr(0, 160)];
        }
    }
    void print(const std::string &what) const {
        std::cout << what << ": " << ok + unavailable + other << " redraws, " << ok << " ok, "
                  << unavailable << " 6000, " << other << " other errors\n";
        for (const auto &[message, count] : messages)
            std::cout << "  " << count << " x " << message << "\n";
    }
};

// Waits until the process holds the same descriptors as `before` (taken with
// settled_descriptor_kinds()): a descriptor may outlive its owner by a moment where the
// camera's thread or GIO's worker drops it.
void expect_descriptors(const std::multiset<std::string> &before, int timeout_ms = 10000) {
    std::multiset<std::string> now;
    const bool same = wait_main_loop(
        [&] {
            now = settled_descriptor_kinds();
            return now == before;
        },
        timeout_ms);
    EXPECT_TRUE(same) << "before:\n" << describe(before) << "now:\n" << describe(now);
}

// =============================================================================================
// The tessra-virtcam daemon killed with SIGKILL and started again

class Daemon {
public:
    Daemon() = default;
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    ~Daemon() { kill_now(); }

    bool start() {
        // The bus lets go of a killed daemon's names once it has seen its connection close;
        // a daemon started before would find them taken and end.
        for (const char *name : {vc::kGraphicsBusName, vc::kOverlayBusName}) {
            if (!wait_name_owner(name, "")) {
                ADD_FAILURE() << name << " is still owned by " << name_owner(name);
                return false;
            }
        }
        const std::string address = TestBus::address();
        const char *argv[] = {VIRTCAM_DAEMON, "--bus-address", address.c_str(), nullptr};
        ErrorHolder e;
        if (!g_spawn_async(
                nullptr, const_cast<char **>(argv), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                nullptr, nullptr, &pid_, e.out())) {
            ADD_FAILURE() << "Cannot start " << VIRTCAM_DAEMON << ": " << e.message();
            pid_ = -1;
            return false;
        }
        return true;
    }
    // SIGKILL, and reaped: the kernel has closed all of its sockets when this returns.
    void kill_now() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool running() const { return pid_ > 0; }

private:
    GPid pid_ = -1;
};

struct Listed {
    std::string path;
    int width = 0, height = 0;
    bool shown = false;
};

// The daemon's overlays by stream, through its control object.
std::map<int, std::vector<Listed>> listed_overlays() {
    std::map<int, std::vector<Listed>> by_stream;
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        TestBus::system_bus(), vc::kGraphicsBusName, vc::kControlPath, vc::kControlInterface,
        "ListOverlays", nullptr, G_VARIANT_TYPE("(a(ioiib))"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    g_clear_error(&error);
    if (reply == nullptr)
        return by_stream;
    GVariantIter *iter = nullptr;
    g_variant_get(reply, "(a(ioiib))", &iter);
    gint32 stream = 0, width = 0, height = 0;
    const char *path = nullptr;
    gboolean shown = FALSE;
    while (g_variant_iter_next(iter, "(i&oiib)", &stream, &path, &width, &height, &shown))
        by_stream[stream].push_back({path, width, height, shown != FALSE});
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return by_stream;
}

// Exactly `per_stream` shown overlays on each of `streams`, and none elsewhere.
bool overlays_back(const std::set<int> &streams, size_t per_stream, std::string *why) {
    const std::map<int, std::vector<Listed>> listed = listed_overlays();
    std::string text;
    bool ok = listed.size() == streams.size();
    for (const auto &[stream, overlays] : listed) {
        size_t shown = 0;
        for (const Listed &o : overlays)
            shown += o.shown ? 1 : 0;
        text += "stream " + std::to_string(stream) + ": " + std::to_string(overlays.size()) +
                " overlays, " + std::to_string(shown) + " shown; ";
        ok = ok && streams.count(stream) == 1 && overlays.size() == per_stream &&
             shown == per_stream;
    }
    if (why != nullptr)
        *why = text.empty() ? "no overlays" : text;
    return ok;
}

// Set by the test: the render callback kills the daemon at that render of the redraw, so that
// the kill lands between an exchange and the next.
Daemon *daemon_to_kill = nullptr;
int kill_at_render = -1;
int renders_in_redraw = 0;

void paint_and_kill(void *context, int overlay_id, const tessra_stream_info *stream,
                    tessra_pos_type pos_type, float x, float y, int width, int height,
                    void *user_data) {
    paint(context, overlay_id, stream, pos_type, x, y, width, height, user_data);
    if (daemon_to_kill != nullptr && renders_in_redraw++ == kill_at_render)
        daemon_to_kill->kill_now();
}

TEST(DaemonRestart, FiftyKillsWhileTheApplicationRedraws) {
    const std::set<int> drawn = {0, 1, 2}; // the daemon's default streams but the ycbcr one
    const size_t overlays = 3;
    Daemon daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(
        wait_main_loop([] { return name_owner(vc::kGraphicsBusName).rfind(':', 0) == 0; }, 10000))
        << "the daemon never owned its name";

    tessra_settings s = cairo_settings(paint_and_kill);
    ErrorHolder e;
    tessra_init(&s, e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 64, 32));
    create(overlay_data(TESSRA_POS_RELATIVE, 0.5f, -0.5f, 48, 48, TESSRA_CS_PALETTE_4BIT));
    create(overlay_data(TESSRA_POS_BOTTOMRIGHT, 0, 0, 64, 64, TESSRA_CS_PALETTE_1BIT));
    tessra_palette_color olive = {128, 128, 0, 255, 0};
    tessra_set_palette_color(3, &olive, e.out());

    // Three redraws after every return: each buffer of the ring has been handed out and mapped.
    auto settle = [] {
        for (int i = 0; i < 3; ++i) {
            const Outcome o = redraw();
            EXPECT_FALSE(o.failed) << o.describe();
        }
    };
    settle();
    std::string why;
    ASSERT_TRUE(overlays_back(drawn, overlays, &why)) << why;
    run_pending();
    const std::multiset<std::string> descriptors = settled_descriptor_kinds();
    const int mappings = mappings_of("/memfd:");

    Tally gone, returning;
    const int cycles = 50;
    const gint64 started = g_get_monotonic_time();
    daemon_to_kill = &daemon;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // Killed at render 0 to 8 of a redraw (nine pairs), or between redraws.
        kill_at_render = cycle % 10;
        renders_in_redraw = 0;
        const size_t vanished = syslog_count(LOG_WARNING, vanished_line);
        if (kill_at_render == 9)
            daemon.kill_now();
        // Until the library has seen the name go, a redraw may fail with whatever the broken
        // exchange gave; from then on with 6000 only.
        int unavailable = 0;
        bool watch_saw_it = false;
        ASSERT_TRUE(wait_main_loop([&] {
            const Outcome o = redraw();
            renders_in_redraw = 0;
            gone.add(o);
            EXPECT_TRUE(!o.failed || o.clear()) << o.describe();
            if (watch_saw_it) {
                EXPECT_TRUE(o.unavailable()) << o.describe();
            }
            unavailable += o.unavailable() ? 1 : 0;
            watch_saw_it = syslog_count(LOG_WARNING, vanished_line) > vanished;
            return !daemon.running() && unavailable >= 3;
        })) << "the library never reported the service gone";
        kill_at_render = -1;

        const size_t appeared = syslog_count(LOG_WARNING, appeared_line);
        ASSERT_TRUE(daemon.start());
        bool back = false;
        ASSERT_TRUE(wait_main_loop(
            [&] {
                const Outcome o = redraw();
                returning.add(o);
                EXPECT_TRUE(!o.failed || o.clear()) << o.describe();
                back = !o.failed && syslog_count(LOG_WARNING, appeared_line) > appeared;
                return back;
            },
            10000))
            << "the library never saw the daemon return";
        settle();
        ASSERT_TRUE(overlays_back(drawn, overlays, &why)) << why;
    }
    daemon_to_kill = nullptr;
    const double seconds = (g_get_monotonic_time() - started) / 1e6;
    std::cout << cycles << " kills and returns in " << seconds << " s\n";
    gone.print("while the daemon was gone");
    returning.print("while it returned");
    ::testing::Test::RecordProperty("cycles", cycles);
    ::testing::Test::RecordProperty("gone_6000", gone.unavailable);

    run_pending();
    expect_descriptors(descriptors);
    EXPECT_EQ(mappings_of("/memfd:"), mappings);
    for (const tessra_test::SyslogLine &line : syslog_lines())
        EXPECT_NE(line.text, "stream_table not zero. Possible memory leak.");

    tessra_cleanup();
    daemon.kill_now();
}

// =============================================================================================
// The overlay service alone gone, while the graphics service stays

class FaultTest : public tessra_test::VirtcamTest {
protected:
    void SetUp() override {
        VirtcamTest::SetUp();
        // The default main context holds a descriptor of its own from its first use on.
        g_main_context_default();
        tessra_test::clear_syslog();
    }
    void TearDown() override {
        tessra_cleanup();
        VirtcamTest::TearDown();
    }

    // The library on the cairo backend with two overlays (the second in a palette), drawn three
    // times; the first one's id, and the descriptors the process then holds.
    void start_two_overlays(int &first, std::multiset<std::string> &descriptors) {
        ASSERT_NO_FATAL_FAILURE(init_cairo());
        first = create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 32, 32));
        create(overlay_data(TESSRA_POS_TOPRIGHT, 0, 0, 32, 16, TESSRA_CS_PALETTE_4BIT));
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(redraw().failed);
        run_pending();
        descriptors = settled_descriptor_kinds();
    }

    // A redraw with a fault: a clear failure saying `expected`, or no failure at all when null.
    static void expect_reported(const Outcome &o, const char *expected) {
        if (expected == nullptr) {
            EXPECT_FALSE(o.failed) << o.describe();
        } else {
            EXPECT_TRUE(o.clear()) << o.describe();
            EXPECT_TRUE(contains(o.message, expected)) << o.describe();
        }
    }

    // Exactly `per_stream` shown overlays on each stream the library draws on, none elsewhere.
    bool every_stream_has(size_t per_stream, std::string *why) {
        std::set<int> expected;
        for (const vc::StreamConfig &s : camera().streams()) {
            if (s.type != "ycbcr")
                expected.insert(s.id);
        }
        std::map<int, std::pair<size_t, size_t>> seen; // stream -> (overlays, shown)
        for (const vc::OverlayInfo &o : camera().overlays()) {
            ++seen[o.stream_id].first;
            seen[o.stream_id].second += o.shown ? 1 : 0;
        }
        std::string text = "camera's streams";
        for (const vc::StreamConfig &s : camera().streams())
            text += " " + std::to_string(s.id) + " (" + s.type + ")";
        text += "; ";
        bool ok = seen.size() == expected.size();
        for (const auto &[stream, counts] : seen) {
            text += "stream " + std::to_string(stream) + ": " + std::to_string(counts.first) +
                    " overlays, " + std::to_string(counts.second) + " shown; ";
            ok = ok && expected.count(stream) == 1 && counts.first == per_stream &&
                 counts.second == per_stream;
        }
        if (why != nullptr)
            *why = text;
        return ok;
    }
};

using OverlayServiceAlone = FaultTest;

TEST_F(OverlayServiceAlone, RedrawsFailClearlyAndTheOverlaysReturnWithIt) {
    ASSERT_NO_FATAL_FAILURE(init_cairo());
    const int first = create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 32, 32));
    create(overlay_data(TESSRA_POS_TOPRIGHT, 0, 0, 32, 16, TESSRA_CS_PALETTE_4BIT));
    EXPECT_FALSE(redraw().failed);
    std::string why;
    ASSERT_TRUE(every_stream_has(2, &why)) << why;

    // The overlay service restarts and stays away a while: its overlays are gone with it.
    ErrorHolder e;
    ASSERT_TRUE(camera().release_name(vc::kOverlayBusName, true, e.out())) << e.message();
    Tally gone;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        run_pending();
        // Moves and resizes need the overlay service's calls; plain redraws only its buffers.
        if (i == 2)
            tessra_set_overlay_position(first, TESSRA_POS_RELATIVE, 0.25f, 0.25f, e.out());
        if (i == 4)
            tessra_set_overlay_size(first, 48, 48, e.out());
        const Outcome o = redraw();
        gone.add(o);
        EXPECT_TRUE(o.clear()) << o.describe();
        EXPECT_FALSE(o.unavailable()) << "the graphics service is still there";
    }
    // The application may go on creating overlays meanwhile.
    const int third = create(overlay_data(TESSRA_POS_BOTTOMLEFT, 0, 0, 16, 16));
    EXPECT_EQ(third, 3);
    EXPECT_TRUE(redraw().clear());

    ASSERT_TRUE(camera().own_name(vc::kOverlayBusName, e.out())) << e.message();
    Tally back;
    for (int i = 0; i < 3 && !every_stream_has(3, nullptr); ++i) {
        run_pending();
        const Outcome o = redraw();
        back.add(o);
        EXPECT_TRUE(!o.failed || o.clear()) << o.describe();
    }
    gone.print("overlay service gone");
    back.print("after its return");
    EXPECT_TRUE(every_stream_has(3, &why)) << why;
    EXPECT_FALSE(redraw().failed);
    // The service-side overlays of the old service are not left behind in the new one.
    EXPECT_EQ(camera().overlays().size(), 9u);
}

// =============================================================================================
// Calls and commands that never answer: the library waits for the bus's default timeout, no
// longer

// What is left without an answer, and what the application's call is.
struct Unanswered {
    const char *name;
    bool init_first;                                      // init and one overlay drawn first
    std::function<void(vc::VirtualCamera &)> hang;        // the call or command held
    std::function<Outcome()> call;                        // the application's call
    std::function<void(vc::VirtualCamera &)> check_after; // what else holds after it
};

void PrintTo(const Unanswered &c, std::ostream *os) {
    *os << c.name;
}

class NeverAnswered : public FaultTest, public ::testing::WithParamInterface<Unanswered> {};

constexpr int kHangMs = 60000; // longer than the default timeout of 25 s

vc::DbusFailure hanging() {
    vc::DbusFailure hang;
    hang.kind = vc::DbusFailure::Kind::Hang;
    hang.hang_ms = kHangMs;
    return hang;
}

// The call ends after the bus's default timeout of 25 s (not a shorter one of the library's
// own) with G_IO_ERROR_TIMED_OUT, and the next calls draw everything.
TEST_P(NeverAnswered, EndsLikeACallThatTimesOutAndTheNextCallsWork) {
    const Unanswered &c = GetParam();
    const std::multiset<std::string> descriptors = settled_descriptor_kinds();
    if (c.init_first) {
        ASSERT_NO_FATAL_FAILURE(init_cairo());
        create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 32, 32));
        EXPECT_FALSE(redraw().failed);
        // Made anew, so that its creation is what hangs where CreateOverlay does.
        tessra_set_overlay_size(1, 48, 48, nullptr);
    }
    c.hang(camera());

    // The application's call runs on a thread of its own, so that the test can stop waiting
    // if it never returns; nothing else calls the library meanwhile.
    std::atomic<bool> returned{false};
    Outcome o;
    const gint64 started = g_get_monotonic_time();
    std::thread application([&] {
        o = c.call();
        returned = true;
    });
    const gint64 limit = started + 40 * G_USEC_PER_SEC;
    while (!returned && g_get_monotonic_time() < limit)
        g_usleep(50000);
    const double seconds = (g_get_monotonic_time() - started) / 1e6;
    const bool in_time = returned;
    if (!in_time)
        camera().stop(); // answers held calls and closes the sockets, which ends the wait
    application.join();
    std::cout << c.name << ": the call " << (in_time ? "returned after " : "still waited after ")
              << seconds << " s: " << o.describe() << "\n";
    ::testing::Test::RecordProperty("seconds", std::to_string(seconds));
    ASSERT_TRUE(in_time) << "the call still waited after 40 s";
    ASSERT_TRUE(o.failed);
    EXPECT_EQ(o.domain, G_IO_ERROR) << o.describe();
    EXPECT_EQ(o.code, G_IO_ERROR_TIMED_OUT) << o.describe();
    EXPECT_GE(seconds, 20.0);
    if (c.check_after)
        c.check_after(camera());

    if (!c.init_first) {
        tessra_cleanup();
        expect_descriptors(descriptors);
        ASSERT_NO_FATAL_FAILURE(init_cairo());
        EXPECT_EQ(tessra_get_number_of_palette_colors(), 16);
        create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 32, 32));
    }
    EXPECT_FALSE(redraw().failed);
    std::string why;
    EXPECT_TRUE(every_stream_has(1, &why)) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NeverAnswered,
    ::testing::Values(
        // A held CreateOverlay: the other two pairs of that redraw are still drawn.
        Unanswered{"CreateOverlay", true,
                   [](vc::VirtualCamera &camera) {
                       camera.clear_record();
                       camera.fail_dbus("CreateOverlay", 1, hanging());
                   },
                   [] { return redraw(); },
                   [](vc::VirtualCamera &camera) {
                       EXPECT_EQ(camera.overlays().size(), 2u);
                       EXPECT_EQ(camera.dbus_calls("CreateOverlay").size(), 3u);
                   }},
        // A held GetCommandChannel during init: nothing built, nothing left open.
        Unanswered{
            "GetCommandChannel", false,
            [](vc::VirtualCamera &camera) { camera.fail_dbus("GetCommandChannel", 1, hanging()); },
            [] {
                tessra_settings s = cairo_settings();
                GError *error = nullptr;
                tessra_init(&s, &error);
                return take(error);
            },
            [](vc::VirtualCamera &) { EXPECT_EQ(tessra_get_number_of_palette_colors(), -1); }},
        // A getBuffer whose descriptor comes and whose reply never does, the socket left
        // open: the command channel has no timeout of GIO's own, the library bounds the wait.
        Unanswered{"getBuffer", true,
                   [](vc::VirtualCamera &camera) {
                       camera.fail_command("getBuffer", 1, vc::CommandFailure::raw_text("", false));
                   },
                   [] {
                       // The resize is drawn first; its buffer request is what hangs.
                       return redraw();
                   },
                   nullptr}),
    [](const auto &test_info) { return std::string(test_info.param.name); });

// =============================================================================================
// The overlay service's calls of a redraw answered with errors or with replies of another kind

using DbusFaults = FaultTest;

TEST_F(DbusFaults, EachFailedCallOfARedrawIsReportedAndLeavesNoOverlayBehind) {
    using Failure = vc::DbusFailure;
    const std::string injected = "GDBus.Error:org.freedesktop.DBus.Error.Failed: Injected failure";
    struct Case {
        const char *what;
        const char *member;
        Failure failure;
        bool move; // a move (SetProperties), else a resize (RemoveOverlay, CreateOverlay)
        const char *expected; // a part of the failed redraw's message; nullptr: no failure
        int left_behind;      // service-side overlays the library could not remove
    };
    const std::vector<Case> cases = {
        {"CreateOverlay refused", "CreateOverlay", Failure(), false, injected.c_str(), 0},
        {"CreateOverlay answered with a number", "CreateOverlay", Failure::replying("(42,)"), false,
         "Unexpected reply type (i) to CreateOverlay", 0},
        {"CreateOverlay answered with a path naming nothing", "CreateOverlay",
         Failure::replying("(objectpath '/nothing',)"), false,
         "No result returned when getting the id", 0},
        {"the overlay's id refused", "Get", Failure(), false,
         "No result returned when getting the id", 0},
        {"the overlay's id a text", "Get", Failure::replying("(<'105'>,)"), false,
         "No result returned when getting the id", 0},
        // A refused move makes the overlay anew instead.
        {"SetProperties refused", "SetProperties", Failure(), true, nullptr, 0},
        // What the service does not remove, the library cannot: it goes on without it.
        {"RemoveOverlay refused", "RemoveOverlay", Failure(), false, nullptr, 1},
    };
    const int repeats = 5;

    int first = 0;
    std::multiset<std::string> descriptors;
    ASSERT_NO_FATAL_FAILURE(start_two_overlays(first, descriptors));

    Tally faulty;
    int step = 0;
    int width = 32;
    int left_behind = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int r = 0; r < repeats; ++r, ++step) {
            SCOPED_TRACE(r);
            run_pending();
            if (c.move)
                tessra_set_overlay_position(first, TESSRA_POS_RELATIVE, (step % 10) / 10.0f, 0.5f,
                                            nullptr);
            else
                tessra_set_overlay_size(first, width = width == 32 ? 48 : 32, 32, nullptr);
            camera().fail_dbus(c.member, 1, c.failure);
            const Outcome o = redraw();
            faulty.add(o);
            expect_reported(o, c.expected);
            const Outcome next = redraw();
            EXPECT_FALSE(next.failed) << next.describe();
            left_behind += c.left_behind;
            // Every pair has its one service-side overlay; a half-made one was removed.
            EXPECT_EQ(camera().overlays().size(), 6u + static_cast<size_t>(left_behind));
        }
    }
    faulty.print("redraws with a failed call");
    std::string why;
    if (left_behind == 0) {
        EXPECT_TRUE(every_stream_has(2, &why)) << why;
    }
    // The camera keeps the three buffers of every overlay it did not remove.
    std::multiset<std::string> expected = descriptors;
    for (int i = 0; i < 3 * left_behind; ++i)
        expected.insert("/memfd:virtcam-buffer (deleted)");
    expect_descriptors(expected);
}

class DeviceDbusFaults : public FaultTest {
protected:
    vc::Config camera_config() const override {
        vc::Config config;
        config.versions = {"1.0", "1.1"}; // buffers as offsets in the camera device
        return config;
    }
};

TEST_F(DeviceDbusFaults, AFailedOpenCameraDeviceFailsItsPairUntilTheNextRedraw) {
    struct Case {
        const char *what;
        vc::DbusFailure failure;
        const char *expected;
    } cases[] = {
        {"refused", vc::DbusFailure(), "Injected failure"},
        {"no descriptor", vc::DbusFailure::replying("(handle 0,)"),
         "OpenCameraDevice returned no descriptor for handle 0"},
        {"a number", vc::DbusFailure::replying("(7,)"),
         "Unexpected reply type (i) to OpenCameraDevice"},
    };
    ASSERT_NO_FATAL_FAILURE(init_cairo());
    const int first = create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 32, 32));
    EXPECT_FALSE(redraw().failed);
    ASSERT_TRUE(camera().device_mode());
    run_pending();
    const std::multiset<std::string> descriptors = settled_descriptor_kinds();
    int width = 32;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (int r = 0; r < 3; ++r) {
            width = width == 32 ? 48 : 32;
            tessra_set_overlay_size(first, width, 32, nullptr);
            camera().fail_dbus("OpenCameraDevice", 1, c.failure);
            const Outcome o = redraw();
            EXPECT_TRUE(o.clear()) << o.describe();
            EXPECT_TRUE(contains(o.message, c.expected)) << o.describe();
            EXPECT_FALSE(redraw().failed);
            std::string why;
            EXPECT_TRUE(every_stream_has(1, &why)) << why;
        }
    }
    expect_descriptors(descriptors);
}

// =============================================================================================
// Broken command exchanges in a redraw loop; the library reconnects on its own

using CommandFaults = FaultTest;

TEST_F(CommandFaults, EachFaultFailsItsRedrawClearlyAndTheNextOnesRecover) {
    using Failure = vc::CommandFailure;
    using Kind = Failure::Kind;
    struct Case {
        const char *what;
        const char *method;
        Failure failure;
        bool resize;          // resize first: the exchange comes from making the overlay anew
        const char *expected; // a part of the failed redraw's message; nullptr: no failure
    };
    const std::string binary("\x01\xfe\x00\x7f\x80garbage\xff", 13);
    Failure split = Failure::of(Kind::SplitReply);
    split.split_at = 5;
    const std::vector<Case> cases = {
        {"getBuffer closed before the descriptor", "getBuffer",
         Failure::of(Kind::CloseBeforeDescriptor), false, "Failed to get buffer handle: "},
        {"getBuffer closed after the descriptor", "getBuffer",
         Failure::of(Kind::CloseAfterDescriptor), false,
         "Failed to get buffer handle: no response (connection was closed)"},
        {"getBuffer binary garbage", "getBuffer", Failure::raw_text(binary), false,
         "Failed to get buffer handle: Failed to parse JSON response"},
        {"getBuffer without a NUL", "getBuffer", Failure::raw_text(R"({"data":{"buffer":)", false),
         false, "Failed to get buffer handle: Failed to parse JSON response"},
        {"getBuffer split", "getBuffer", split, false,
         "Failed to get buffer handle: Failed to parse JSON response"},
        // A handle is mapped once: a pipe matters for the first buffer of an overlay only.
        {"getBuffer with a pipe for the buffer", "getBuffer", Failure::of(Kind::PipeDescriptor),
         true, "Failed to mmap the overlay buffer: "},
        {"submitBuffer closed", "submitBuffer", Failure::of(Kind::CloseBeforeDescriptor), false,
         "Failed to submit the buffer: no response (connection was closed)"},
        {"submitBuffer error without a NUL", "submitBuffer",
         Failure::raw_text(R"({"error":{"code":1003,"message":"Bad params"}})", false), false,
         "Failed to submit the buffer, error: Bad params (code 1003)"},
        // Only an error object fails a submission.
        {"submitBuffer binary garbage", "submitBuffer", Failure::raw_text(binary), false, nullptr},
        // The rest of the reply arrives after it was taken: the next exchange finds it.
        {"submitBuffer split", "submitBuffer", split, false, "Failed to get buffer handle: "},
        {"getSupportedVersions garbage", "getSupportedVersions", Failure::raw_text(binary), true,
         "Failed to get supported versions, error on socket: Failed to parse JSON response"},
        {"getSupportedVersions closed", "getSupportedVersions",
         Failure::of(Kind::CloseBeforeDescriptor), true,
         "Failed to get supported versions: no response (connection was closed)"},
    };
    const int repeats = 10;

    int first = 0;
    std::multiset<std::string> descriptors;
    ASSERT_NO_FATAL_FAILURE(start_two_overlays(first, descriptors));

    Tally faulty, recovering;
    int width = 32;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int r = 0; r < repeats; ++r) {
            SCOPED_TRACE(r);
            run_pending();
            if (c.resize) {
                width = width == 32 ? 48 : 32;
                tessra_set_overlay_size(first, width, 32, nullptr);
            }
            camera().fail_command(c.method, 1, c.failure);
            const Outcome o = redraw();
            faulty.add(o);
            expect_reported(o, c.expected);
            // The camera has written everything it was going to by the time it answers this.
            camera().set_source_resolution(9, 16, 16);
            EXPECT_EQ(tessra_get_max_resolution_width(9, nullptr), 16);
            // Recovered within three redraws, each failure clear meanwhile.
            Outcome next;
            for (int i = 0; i < 3; ++i) {
                next = redraw();
                recovering.add(next);
                if (!next.failed)
                    break;
                EXPECT_TRUE(next.clear()) << next.describe();
            }
            EXPECT_FALSE(next.failed) << next.describe();
        }
    }
    faulty.print("redraws with a fault");
    recovering.print("the redraws after them");
    std::cout << camera().dbus_calls("GetCommandChannel").size() << " command channels asked for\n";

    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(redraw().failed);
    std::string why;
    EXPECT_TRUE(every_stream_has(2, &why)) << why;
    // Every dropped socket was closed: the camera serves one channel, and the process holds
    // what it held before.
    EXPECT_TRUE(camera().wait_until([&] { return camera().open_channels() == 1; }))
        << camera().open_channels();
    expect_descriptors(descriptors);
}

// =============================================================================================
// Streams added and removed in bursts, and palette changes, while the application redraws

using Bursts = FaultTest;

bool same(const vc::PaletteEntry &sent, const tessra_palette_color &kept) {
    return sent.a == kept.alpha && sent.r == kept.red && sent.g == kept.green &&
           sent.b == kept.blue && sent.pixelate == (kept.pixelate != 0);
}

TEST_F(Bursts, StreamsComeAndGoAndThePaletteChangesWhileRedrawing) {
    ASSERT_NO_FATAL_FAILURE(init_cairo());
    const int first = create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 32, 32));
    create(overlay_data(TESSRA_POS_TOPRIGHT, 0, 0, 32, 16, TESSRA_CS_PALETTE_4BIT));
    create(overlay_data(TESSRA_POS_BOTTOMLEFT, 0, 0, 64, 32, TESSRA_CS_PALETTE_1BIT));
    EXPECT_FALSE(redraw().failed);

    const unsigned seed = 20240611;
    std::cout << "seed " << seed << "\n";
    std::atomic<bool> done{false};
    std::atomic<int> signals{0};
    // The camera's side, on a thread of its own: bursts of twelve changes, a pause between.
    std::thread camera_side([&] {
        std::mt19937 rng(seed);
        const char *types[] = {"h264", "jpeg", "h265", "vout", "ycbcr", "other"};
        const int sizes[][2] = {{1920, 1080}, {1280, 720}, {640, 480}, {320, 240}, {800, 600}};
        std::set<int> present = {1, 2};
        for (int i = 0; i < 240; ++i) {
            const int ids[] = {1, 2, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
            const int id = ids[rng() % 12];
            const int action = static_cast<int>(rng() % 3);
            if (action == 0 && present.count(id) == 1) {
                camera().remove_stream(id);
                present.erase(id);
            } else {
                const auto &size = sizes[rng() % 5];
                vc::StreamConfig s;
                s.id = id;
                s.camera = rng() % 2 ? "1" : "2";
                s.width = size[0];
                s.height = size[1];
                s.type = types[rng() % 6];
                s.rotation = rng() % 2 ? 0 : 180;
                s.swap = rng() % 2 == 0;
                camera().add_stream(s); // a new stream, or one that changes
                present.insert(id);
            }
            ++signals;
            if (i % 12 == 11)
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        done = true;
    });

    // The application: redraws, with the main loop run between them, moves and palette changes.
    std::mt19937 rng(seed + 1);
    Tally during;
    int redraws = 0;
    // One dispatch of the main loop between two redraws, so that the stream changes and the
    // redraws take turns.
    while (!done || g_main_context_pending(nullptr)) {
        g_main_context_iteration(nullptr, FALSE);
        if (redraws % 3 == 0) {
            const tessra_palette_color color = {
                static_cast<guint8>(rng()), static_cast<guint8>(rng()), static_cast<guint8>(rng()),
                255, static_cast<gint32>(rng() % 2)};
            tessra_set_palette_color(1 + static_cast<int>(rng() % 15), &color, nullptr);
        }
        if (redraws % 4 == 0)
            tessra_set_overlay_position(first, TESSRA_POS_RELATIVE,
                                        static_cast<float>(rng() % 200) / 100.0f - 1.0f, 0.0f,
                                        nullptr);
        const Outcome o = redraw();
        during.add(o);
        EXPECT_TRUE(!o.failed || o.clear()) << o.describe();
        ++redraws;
    }
    camera_side.join();
    std::cout << signals << " stream signals\n";
    during.print("redraws during the bursts");

    // Signals are handled in order: once a last stream's overlays are there and gone again, the
    // library has seen every change before it.
    vc::StreamConfig last;
    last.id = 99;
    last.type = "jpeg";
    camera().add_stream(last);
    ASSERT_TRUE(wait_main_loop([&] { return camera().overlays(99).size() == 3; }));
    camera().remove_stream(99);
    ASSERT_TRUE(wait_main_loop([&] { return camera().overlays(99).empty(); }));
    EXPECT_FALSE(redraw().failed);

    std::string why;
    EXPECT_TRUE(every_stream_has(3, &why)) << why;
    // Every palette overlay shows the palette the application holds now, whenever its stream
    // came.
    std::vector<tessra_palette_color> palette(16);
    for (int i = 0; i < 16; ++i)
        tessra_get_palette_color(i, &palette[static_cast<size_t>(i)], nullptr);
    for (const vc::OverlayInfo &o : camera().overlays()) {
        if (o.format == vc::PixelFormat::Argb32)
            continue;
        SCOPED_TRACE("stream " + std::to_string(o.stream_id) + " " + o.object_path);
        ASSERT_GE(o.palette.size(), 16u);
        for (size_t i = 0; i < 16; ++i)
            EXPECT_TRUE(same(o.palette[i], palette[i])) << "entry " << i;
    }
    for (const tessra_test::SyslogLine &line : syslog_lines())
        EXPECT_NE(line.priority, LOG_ERR) << line.text;
}

} // namespace
