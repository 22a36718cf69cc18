// SPDX-License-Identifier: MIT
// Connecting to the camera, through tessra.h only: the order of start-up, the requests on the
// command channel, what clean-up releases, source resolutions, the palette, the stream list and
// its signals, the graphics service vanishing and returning, and broken answers of the services.
#include "descriptors.h"
#include "syslog_capture.h"
#include "tessra.h"
#include "tessra_test.h"
#include "test_bus.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vc = tessra::virtcam;
using tessra_test::clear_syslog;
using tessra_test::ErrorHolder;
using tessra_test::syslog_has;
using tessra_test::syslog_lines;
using tessra_test::TestBus;

namespace {

// Gives the D-Bus error name that came over the bus, such as the one the camera sends for a camera
// it does not know. GLib returns NULL for an error that was not made by a remote peer, so both a
// missing error and a local one come out as "", and a comparison with an expected name then fails
// instead of crashing. The returned name is owned by the caller, hence the g_free; g_free accepts
// NULL.
std::string remote_name(const GError *error) {
    if (error == nullptr)
        return "";
    char *name = g_dbus_error_get_remote_error(error);
    std::string text = name ? name : "";
    g_free(name);
    return text;
}

// compare() with a count clips to the end of the text, so a text shorter than the prefix simply
// compares unequal and nothing is thrown. An empty prefix matches every text.
bool starts_with(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// --- the application's callbacks -------------------------------------------------------------

struct Rendered {
    int overlay_id;
    tessra_stream_info stream;
};
std::vector<Rendered> rendered;

// Draws nothing and only records which overlay was asked for on which stream. Position, size and
// drawing context are ignored, so these tests can tell that a stream was rendered but not what its
// picture holds.
void render(void *, int overlay_id, const tessra_stream_info *stream, tessra_pos_type, float, float,
            int, int, void *) {
    rendered.push_back({overlay_id, *stream});
}

// Finds the first recorded rendering on the stream, so after several passes it is the oldest
// description that is returned, not the latest. The pointer leads into the vector: a further
// redraw can append to it and move the elements, so use the result before drawing again. It is
// null when the stream was not rendered, which callers assert against before reading it.
const tessra_stream_info *rendered_stream(int stream_id) {
    for (const Rendered &r : rendered) {
        if (r.stream.stream_id == stream_id)
            return &r.stream;
    }
    return nullptr;
}

// The arguments of one stream selection, in the order select_stream receives them. select_stream
// fills the struct by position, so the two orders have to stay equal or the values land in the
// wrong members without a compile error.
struct SelectCall {
    int camera, width, height, rotation, mirrored, type;
};
std::vector<SelectCall> select_calls;
// What select_stream returns for each stream offered: 1 keeps it, 0 drops it. The value outlives a
// test, so a test that installs the callback sets it first, before tessra_init lists the streams.
int select_answer = 1;

int select_stream(int camera, int width, int height, int rotation, int mirrored, int type) {
    select_calls.push_back({camera, width, height, rotation, mirrored, type});
    return select_answer;
}

// The defaults go in first, since the struct is uninitialised until then and a later call would
// overwrite the members chosen here. Without a select argument the callback is null and the
// listing is not filtered by the application.
tessra_settings settings_for(tessra_backend backend, tessra_stream_select_cb select = nullptr) {
    tessra_settings s;
    tessra_init_tessra_settings(&s);
    s.render_cb = render;
    s.stream_select_cb = select;
    s.backend = backend;
    return s;
}

// The ASSERT inside leaves only this helper, not the test that called it. Callers therefore wrap
// the call in ASSERT_NO_FATAL_FAILURE; otherwise a test would go on with a library that did not
// start. Tests that expect a failing start call tessra_init themselves.
void init(tessra_backend backend = TESSRA_BACKEND_CAIRO, tessra_stream_select_cb select = nullptr) {
    tessra_settings s = settings_for(backend, select);
    ErrorHolder e;
    tessra_init(&s, e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
}

// Registers a 64x64 overlay and returns the library's id for it. The check is an EXPECT because
// gtest's ASSERT macros return without a value and can not be used in a function returning int.
// The tests compare the id with 1, 2 and so on, which stops them when the creation failed.
int add_overlay(tessra_color_space color_space = TESSRA_CS_ARGB32) {
    tessra_overlay_data d;
    tessra_init_overlay_data(&d);
    d.width = 64;
    d.height = 64;
    d.color_space = color_space;
    ErrorHolder e;
    const int id = tessra_create_overlay(&d, nullptr, e.out());
    EXPECT_EQ(e.error, nullptr) << e.message();
    return id;
}

// Draws one pass that has to succeed completely. As with init(), callers need
// ASSERT_NO_FATAL_FAILURE around it to stop on a failure. Passes that are expected to fail call
// tessra_redraw directly.
void redraw_ok() {
    ErrorHolder e;
    tessra_redraw(e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
}

// --- what the camera and the process hold --------------------------------------------------------

// The streams the camera shows overlays on: the streams the library kept.
std::set<int> streams_with_overlays(const vc::VirtualCamera &camera) {
    // A set folds several overlays on one stream into one id: two overlays on streams 0, 1 and 2
    // are six overlays but give {0, 1, 2}. Where the number of overlays matters, the tests use the
    // size of camera.overlays() instead.
    std::set<int> ids;
    for (const vc::OverlayInfo &o : camera.overlays())
        ids.insert(o.stream_id);
    return ids;
}

// Counts the D-Bus calls of this member that are in the camera's record. Tests call clear_record()
// right before the step they measure, otherwise calls of the start-up are included.
size_t calls(const vc::VirtualCamera &camera, const std::string &member) {
    return camera.dbus_calls(member).size();
}

size_t syslog_count(int priority, const std::string &text) {
    size_t n = 0;
    // Priority and whole text must both match. The conditional binds weaker than the comparisons
    // and the &&, so each line adds 1 or 0.
    for (const tessra_test::SyslogLine &line : syslog_lines())
        n += line.priority == priority && line.text == text ? 1 : 0;
    return n;
}

using tessra_test::Descriptors;
using tessra_test::open_descriptors;

bool is_camera_device(const std::string &target) {
    // Linux shows a memfd as "/memfd:" followed by its name and a suffix, so only the beginning of
    // the link target is compared.
    return starts_with(target, "/memfd:virtcam-device");
}

// Descriptors open now that were not open in `before`. The camera makes its device memfd with
// its first overlay and keeps it; that one is the camera's own and not counted.
std::vector<std::string> new_descriptors(const Descriptors &before) {
    // When the device was already open in the snapshot, no further one is excused below. A second
    // device memfd would then be reported like any other new descriptor.
    bool device_before = false;
    for (const auto &[fd, target] : before)
        device_before = device_before || is_camera_device(target);
    std::vector<std::string> added;
    bool device_now = false;
    for (const auto &[fd, target] : open_descriptors()) {
        auto it = before.find(fd);
        // Number and target must both be unchanged. A number that was closed and used again for
        // something else counts as new, because the kernel hands out the lowest free number and a
        // leak can easily sit on a number from the snapshot.
        if (it != before.end() && it->second == target)
            continue;
        // Excuses one device descriptor at most. After the first one device_now is set, and
        // another one, for instance a copy the library kept for itself, falls through to the list.
        if (!device_before && !device_now && is_camera_device(target)) {
            device_now = true;
            continue;
        }
        added.push_back(std::to_string(fd) + " -> " + target);
    }
    return added;
}

std::string join(const std::vector<std::string> &items) {
    std::string text;
    // The separator goes in front of an item only when there is text already, so "a" and "b" give
    // "a, b" and an empty list gives "".
    for (const std::string &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Runs the test thread's main context (where the library's name watch and stream-signal handler
// run) until `done` holds or `timeout_ms` has passed.
bool wait_main_loop(const std::function<bool()> &done, int timeout_ms = 5000) {
    // GLib's monotonic clock counts microseconds, so 5000 ms become 5,000,000. The timeout is
    // widened to 64 bits before the multiplication, which keeps long timeouts from overflowing an
    // int. The monotonic clock also does not jump when the system time is set.
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    // The condition is tested before the first iteration, so a state that already holds returns at
    // once and leaves pending events undispatched.
    while (!done()) {
        if (g_get_monotonic_time() > deadline)
            return false;
        // The iteration must not block: a condition may depend on the camera, which changes on its
        // own thread without waking this context, and a blocking wait would also miss the
        // deadline. When nothing was dispatched, a sleep of 1 ms keeps the loop from spinning.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return true;
}

// Starts a watch of the graphics service's name of our own and runs the main loop until its
// first answer has come. The bus answers the watches of the one connection in order, so by then
// the library's watch has had its first answer too and its handler has run.
void settle_name_watch() {
    // Set by either handler, since the first answer may be that the name has an owner or that it
    // has none. Both count as answered.
    bool answered = false;
    const guint id = g_bus_watch_name(
        G_BUS_TYPE_SYSTEM, vc::kGraphicsBusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, gpointer seen) {
            *static_cast<bool *>(seen) = true;
        },
        [](GDBusConnection *, const gchar *, gpointer seen) { *static_cast<bool *>(seen) = true; },
        &answered, nullptr);
    EXPECT_TRUE(wait_main_loop([&] { return answered; })) << "the name watch never answered";
    // The handlers write to the local variable above, so the watch has to end before the function
    // returns.
    g_bus_unwatch_name(id);
}

// A GetSourceResolution of a camera nobody has asked for yet. The camera serves its D-Bus calls
// and its command sockets on one thread, so when this returns the camera has finished writing
// everything it was writing before.
void camera_barrier(vc::VirtualCamera &camera) {
    // Counts on through the whole process so that every call probes a new camera. With an id the
    // library had cached, the lookup would be answered without a D-Bus call and nothing would have
    // been waited for. Starting at 40 keeps clear of the ids the tests here use themselves.
    static int next = 40;
    const int probe = next++;
    camera.set_source_resolution(probe, 16, 16);
    ErrorHolder e;
    EXPECT_EQ(tessra_get_max_resolution_width(probe, e.out()), 16) << e.message();
}

// Fixture of all tests here: it notes the open descriptors once the virtual camera is running, and
// cleans up the library after each test. A derived fixture overrides camera_config() to start the
// camera with other streams.
class ConnectTest : public tessra_test::VirtcamTest {
protected:
    void SetUp() override {
        VirtcamTest::SetUp();
        // The default main context holds a descriptor of its own from its first use on.
        g_main_context_default();
        // What the camera's start left to GIO's worker is gone before the count.
        EXPECT_TRUE(tessra_test::settle_dbus_worker());
        before_ = open_descriptors();
    }
    void TearDown() override {
        // The library lets go first, while the camera it is connected to still exists; only then
        // does the base class tear down. Many tests have cleaned up by themselves already, and a
        // repeated clean-up is allowed.
        tessra_cleanup();
        VirtcamTest::TearDown();
    }

    // After tessra_cleanup(): the camera has seen every command channel closed, and the process
    // holds exactly the descriptors it held before the first tessra_init().
    void expect_all_released() {
        // Waits, because the library closing its end and the camera noticing it happen on
        // different threads. Reading the count once could still see a channel that is already
        // closed.
        EXPECT_TRUE(camera().wait_until([&] { return camera().open_channels() == 0; }))
            << camera().open_channels() << " command channels still open";
        // A descriptor may outlive its owner by a moment where another thread drops it (the
        // camera's end of a channel, a D-Bus message on its way, a synchronous call's main
        // context that GIO's worker held last); one that stays is a leak.
        std::vector<std::string> added;
        EXPECT_TRUE(camera().wait_until(
            [&] {
                tessra_test::settle_dbus_worker();
                // Built anew on each try, so a descriptor that has gone meanwhile is dropped from
                // the list and the failure message names only those open at the last look.
                added = new_descriptors(before_);
                return added.empty();
            },
            10000))
            << "descriptors left open: " << join(added);
    }

    // The descriptors open after the camera's start and before the library's first use: the state
    // that expect_all_released() demands again.
    Descriptors before_;
};

// Describes a stream for the camera's configuration. The camera is given as text because a stream
// need not name a number: "quad" is accepted as well and reaches the application as camera 0.
vc::StreamConfig stream(int id, const std::string &camera_text, int width, int height,
                        const std::string &type = "h264") {
    vc::StreamConfig s;
    s.id = id;
    s.camera = camera_text;
    s.width = width;
    s.height = height;
    s.type = type;
    return s;
}

// =============================================================================================
// Start-up

class ConnectOrder : public ConnectTest, public ::testing::WithParamInterface<tessra_backend> {};

// The calls as the camera recorded them, without the property calls ("GetAll") of the proxies.
std::vector<std::string> recorded_order(const vc::VirtualCamera &camera) {
    // The name the bus gave to the test process's system connection. Comparing it with the sender
    // of each call shows that the library talks over this one connection and opens none of its
    // own.
    const std::string library = g_dbus_connection_get_unique_name(TestBus::system_bus());
    std::vector<std::string> seen;
    for (const vc::Event &e : camera.events()) {
        if (e.kind == vc::EventKind::DbusCall) {
            // GDBus proxies load the properties of their object when they are built. Those calls
            // say nothing about the order the library chose, so they are left out before the
            // sender is compared.
            if (e.member == "GetAll")
                continue;
            EXPECT_EQ(e.sender, library) << e.member;
            // Path, interface, member and printed parameters in one line, for instance
            // "/com/vorn/Graphics2 com.vorn.Graphics2.Overlay.GetSourceResolution (1,)". A
            // difference in any of the four breaks the comparison with the expected list.
            seen.push_back(e.object_path + " " + e.interface + "." + e.member + " " + e.parameters);
        } else if (e.kind == vc::EventKind::CommandRequest) {
            seen.push_back("request " + e.method + " on channel " + std::to_string(e.channel));
        } else {
            // Everything that is neither a call nor a request is listed too. The start-up is
            // expected to bring no such event, so one would show up as a surplus line.
            seen.push_back("signal " + e.member);
        }
    }
    return seen;
}

TEST_P(ConnectOrder, StartUpFollowsTheFixedOrderAndTheWatchComesLast) {
    // The wrapper stops the test when init() failed; without a started library the order below
    // would mean nothing.
    ASSERT_NO_FATAL_FAILURE(init(GetParam()));
    // Whatever the library's own watch brings has been handled: no call follows the listing.
    settle_name_watch();
    // Camera 1 is asked for once, before the channel exists, and the listing then takes its size
    // from the cache: a second lookup for the streams of camera 1 would appear as another "(1,)".
    // The versions have to come before the palette, because the palette request already carries
    // the version chosen from them.
    const std::vector<std::string> expected = {
        "/com/vorn/Graphics2 com.vorn.Graphics2.Overlay.GetSourceResolution (1,)",
        "/com/vorn/Graphics2 com.vorn.Graphics2.Overlay.GetCommandChannel ()",
        "request getSupportedVersions on channel 1",
        "request getDefaultPalette on channel 1",
        "/com/vorn/Graphics2/Stream org.freedesktop.DBus.ObjectManager.GetManagedObjects ()",
        // The listing looks up the camera of every kept stream: camera 2 of stream 2 is new.
        "/com/vorn/Graphics2 com.vorn.Graphics2.Overlay.GetSourceResolution (2,)",
    };
    // Compares the complete lists, so a missing call, an extra one and two swapped ones all fail.
    // This also shows that the library's own name watch, answered by now, did not set anything up
    // a second time.
    EXPECT_EQ(recorded_order(camera()), expected);
    EXPECT_EQ(camera().open_channels(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ConnectBackends, ConnectOrder,
                         ::testing::Values(TESSRA_BACKEND_CAIRO, TESSRA_BACKEND_OPEN),
                         [](const ::testing::TestParamInfo<tessra_backend> &param) {
                             return param.param == TESSRA_BACKEND_CAIRO ? "Cairo" : "Open";
                         });

using ConnectRequests = ConnectTest;

// Compares the requests including their runs of spaces. The first request has no "apiVersion",
// since the version is only known from its reply; the second carries "1.2", the version learned
// there.
TEST_F(ConnectRequests, RequestTextsAreTheTemplatesByteForByte) {
    ASSERT_NO_FATAL_FAILURE(init());
    const std::vector<vc::Event> versions = camera().requests("getSupportedVersions");
    const std::vector<vc::Event> palette = camera().requests("getDefaultPalette");
    ASSERT_EQ(versions.size(), 1u);
    ASSERT_EQ(palette.size(), 1u);
    EXPECT_EQ(versions[0].text,
              "{       \"method\": \"getSupportedVersions\",       \"context\": \"1234\"     }");
    EXPECT_EQ(palette[0].text,
              "{       \"apiVersion\": \"1.2\",       \"method\": \"getDefaultPalette\",       "
              "\"context\": \"1234\",       \"params\":       {       }     }");
}

// The last entry of "apiVersions", cut to three characters, is the version of every request
// after it; "1.1" switches to buffers addressed in the camera device.
TEST_F(ConnectRequests, TheLastVersionCutToThreeCharactersDecidesTheBufferMode) {
    // The cases separate the last entry from the highest and the cut from rounding. In {"1.0",
    // "1.10"} the last entry "1.10" becomes "1.1" and selects the device mode; {"1.1", "1.0"} ends
    // in "1.0" although "1.1" is offered as well; "2.345" becomes "2.3"; "7" is shorter than three
    // characters and stays as it is.
    struct Case {
        std::vector<std::string> versions;
        std::string version;
        bool device;
    } cases[] = {
        {{"1.0", "1.2"}, "1.2", false}, {{"1.0", "1.10"}, "1.1", true}, {{"1.1"}, "1.1", true},
        {{"1.1", "1.0"}, "1.0", false}, {{"2.345"}, "2.3", false},      {{"7"}, "7", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        camera().set_versions(c.versions);
        // Cleared once per case and not per backend, so the checks after the inner loop see the
        // requests of both runs together.
        camera().clear_record();
        for (tessra_backend backend : {TESSRA_BACKEND_CAIRO, TESSRA_BACKEND_OPEN}) {
            ASSERT_NO_FATAL_FAILURE(init(backend));
            ASSERT_EQ(add_overlay(), 1);
            ASSERT_NO_FATAL_FAILURE(redraw_ok());
            tessra_cleanup();
        }
        // The comma and quotes belong to the searched text, so a request sent with the uncut
        // "1.10" does not pass for "1.1".
        const std::string field = "\"apiVersion\": \"" + c.version + "\",";
        for (const char *method : {"getDefaultPalette", "getBuffer", "submitBuffer"}) {
            const std::vector<vc::Event> sent = camera().requests(method);
            ASSERT_FALSE(sent.empty()) << method;
            for (const vc::Event &e : sent)
                EXPECT_NE(e.text.find(field), std::string::npos) << e.text;
        }
        // Only the device mode opens the camera device; in the other mode even a single such call
        // is wrong.
        EXPECT_EQ(calls(camera(), "OpenCameraDevice") > 0, c.device);
        // Two backends, one overlay, three streams and one pass each: 2 x 1 x 3 = 6 submissions.
        // Fewer would mean that a backend skipped a stream in this buffer mode.
        EXPECT_EQ(camera().submissions().size(), 6u);
        expect_all_released();
    }
}

// =============================================================================================
// Clean-up

using ConnectRelease = ConnectTest;

// Runs start, drawing and clean-up for both backends one after the other in the same process, so
// anything the first round left behind disturbs the second. The 4-bit palette overlay is there so
// that both kinds of colour space have resources to release.
TEST_F(ConnectRelease, CleanupReleasesEverythingAndMayRunTwice) {
    for (tessra_backend backend : {TESSRA_BACKEND_CAIRO, TESSRA_BACKEND_OPEN}) {
        SCOPED_TRACE(backend);
        ASSERT_NO_FATAL_FAILURE(init(backend));
        EXPECT_EQ(camera().open_channels(), 1u);
        ASSERT_EQ(add_overlay(), 1); // ids start again at 1 after every clean-up
        ASSERT_EQ(add_overlay(TESSRA_CS_PALETTE_4BIT), 2);
        ASSERT_NO_FATAL_FAILURE(redraw_ok());
        ASSERT_NO_FATAL_FAILURE(redraw_ok());
        // Two overlays on three streams. The second pass draws into the existing overlays and must
        // not create further ones.
        EXPECT_EQ(camera().overlays().size(), 6u);

        tessra_cleanup();
        EXPECT_TRUE(camera().overlays().empty());
        // -1 means that there is no palette, which tells it apart from a palette with a number of
        // entries.
        EXPECT_EQ(tessra_get_number_of_palette_colors(), -1);
        expect_all_released();

        camera().clear_record();
        clear_syslog();
        // A second clean-up after a successful start is silent: no D-Bus call, no request and no
        // log line. A clean-up without any start before it behaves differently and logs one error,
        // see the next test.
        tessra_cleanup();
        EXPECT_TRUE(camera().events().empty());
        // The streamed part is evaluated only when the check fails, that is, when there is at
        // least one line, so front() is not reached on an empty list.
        EXPECT_TRUE(syslog_lines().empty()) << syslog_lines().front().text;
        expect_all_released();
    }
}

TEST_F(ConnectRelease, CleanupBeforeInitOnlyLogsTheBackendGuard) {
    clear_syslog();
    tessra_cleanup();
    const std::vector<tessra_test::SyslogLine> lines = syslog_lines();
    // Exactly one line: the other parts of the clean-up find nothing to release and say nothing.
    // The ASSERT also protects the access to lines[0] below.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_EQ(lines[0].text,
              "Error cleaning up backend: Failed to execute backend cleanup operation\n");
    EXPECT_TRUE(camera().events().empty());
    expect_all_released();

    // Nothing was broken by it.
    ASSERT_NO_FATAL_FAILURE(init());
    EXPECT_EQ(tessra_get_number_of_palette_colors(), 16);
}

// =============================================================================================
// Source resolution

using ConnectResolution = ConnectTest;

TEST_F(ConnectResolution, LookupsAreCachedOnlyWhileInitialised) {
    // Without a cache (before init) every lookup asks the service.
    ErrorHolder e;
    // Width and height are two separate calls of the API, and without a cache each one asks the
    // service, which gives the 2 expected below.
    EXPECT_EQ(tessra_get_max_resolution_width(1, e.out()), 1920) << e.message();
    EXPECT_EQ(tessra_get_max_resolution_height(1, e.out()), 1080) << e.message();
    EXPECT_EQ(calls(camera(), "GetSourceResolution"), 2u);

    ASSERT_NO_FATAL_FAILURE(init());
    camera().clear_record();
    // Camera 1 was looked up by tessra_init, camera 2 by the listing (stream 2).
    EXPECT_EQ(tessra_get_max_resolution_width(1, e.out()), 1920);
    EXPECT_EQ(tessra_get_max_resolution_height(2, e.out()), 720);
    EXPECT_EQ(calls(camera(), "GetSourceResolution"), 0u);

    // Camera 3 is unknown to the cache. The height is read first and the width second, yet only
    // one call goes out: one reply fills both values, whichever was asked for first.
    camera().set_source_resolution(3, 800, 600);
    EXPECT_EQ(tessra_get_max_resolution_height(3, e.out()), 600) << e.message();
    EXPECT_EQ(tessra_get_max_resolution_width(3, e.out()), 800) << e.message();
    const std::vector<vc::Event> asked = camera().dbus_calls("GetSourceResolution");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].parameters, "(3,)");

    // A camera without a source: the service's D-Bus error, and nothing cached.
    camera().clear_record();
    // A failed lookup returns -1 and must not be remembered. The service is therefore asked again
    // for the height, which makes 2 calls and not 1; otherwise a camera that gets its source later
    // would stay unknown until the next start.
    EXPECT_EQ(tessra_get_max_resolution_width(9, e.out()), -1);
    EXPECT_EQ(remote_name(e.error), vc::kErrorNoSuchCamera) << e.message();
    EXPECT_EQ(tessra_get_max_resolution_height(9, e.out()), -1);
    EXPECT_EQ(remote_name(e.error), vc::kErrorNoSuchCamera) << e.message();
    EXPECT_EQ(calls(camera(), "GetSourceResolution"), 2u);

    // After clean-up the cache is gone: lookups still work, and ask every time.
    tessra_cleanup();
    camera().clear_record();
    // Camera 3 was cached before the clean-up, so two calls here prove that its entry was dropped
    // and not merely hidden.
    EXPECT_EQ(tessra_get_max_resolution_width(3, e.out()), 800) << e.message();
    EXPECT_EQ(tessra_get_max_resolution_height(3, e.out()), 600) << e.message();
    EXPECT_EQ(calls(camera(), "GetSourceResolution"), 2u);
}

TEST_F(ConnectResolution, TextsThatAreNotTwoNumbersAroundAnXAreRefusedAndAskedAgain) {
    ASSERT_NO_FATAL_FAILURE(init());
    // Spaces are accepted in front of each number but not between the first number and the "x",
    // and text after the second number is ignored. The "x" has to be a small letter. The limits
    // are those of a 32-bit int: 2147483647 is the largest accepted value, 2147483648 and
    // -2147483649 lie one outside, and the number of twenty digits does not fit into 64 bits
    // either.
    struct Case {
        const char *text;
        int width, height; // -1: refused
    } cases[] = {
        {"640x480", 640, 480},
        {" 320x 240", 320, 240},
        {"800x600 pixels", 800, 600},
        {"2147483647x1", 2147483647, 1},
        {"", -1, -1},
        {"640", -1, -1},
        {"640X480", -1, -1},
        {"640 x480", -1, -1},
        {"x480", -1, -1},
        {"640x", -1, -1},
        {"640xabc", -1, -1},
        {"1920by1080", -1, -1},
        {"2147483648x1", -1, -1},
        {"1x-2147483649", -1, -1},
        {"99999999999999999999x1", -1, -1},
    };
    // Each text gets a camera id of its own, 10 to 24 for the fifteen cases. With one shared id,
    // the first accepted text would be cached and answer for all later ones.
    int camera_id = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const int id = camera_id++;
        camera().set_source_resolution(id, c.text);
        camera().clear_record();
        ErrorHolder e;
        const int width = tessra_get_max_resolution_width(id, e.out());
        if (c.width == -1) {
            EXPECT_EQ(width, -1);
            EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_SERVICE,
                                std::string("Could not parse the source resolution: \"") + c.text +
                                    "\"");
            EXPECT_EQ(tessra_get_max_resolution_height(id, e.out()), -1);
            // A refused text is not cached, so reading the height asks a second time and fails in
            // the same way.
            EXPECT_EQ(calls(camera(), "GetSourceResolution"), 2u) << "asked again";
        } else {
            EXPECT_EQ(width, c.width) << e.message();
            EXPECT_EQ(tessra_get_max_resolution_height(id, e.out()), c.height) << e.message();
            EXPECT_EQ(calls(camera(), "GetSourceResolution"), 1u) << "cached";
        }
    }
}

// =============================================================================================
// Palette

using ConnectPalette = ConnectTest;

// Compares all five members, among them alpha and pixelate, which a comparison of the visible
// colour alone would miss.
bool same(const tessra_palette_color &a, const tessra_palette_color &b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha &&
           a.pixelate == b.pixelate;
}

TEST_F(ConnectPalette, ReadAndWriteWithTheIndexChecks) {
    tessra_palette_color color = {};
    ErrorHolder e;
    // Before the start there is no palette, so even index 0 is out of range, and the error is the
    // same as for a wrong index later.
    EXPECT_EQ(tessra_get_number_of_palette_colors(), -1);
    tessra_get_palette_color(0, &color, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "Invalid palette color index, 0");

    ASSERT_NO_FATAL_FAILURE(init());
    EXPECT_EQ(tessra_get_number_of_palette_colors(), 16);
    tessra_get_palette_color(3, &color, e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
    EXPECT_TRUE(same(color, {255, 0, 0, 255, 0})); // red
    tessra_get_palette_color(15, &color, e.out());
    EXPECT_TRUE(same(color, {0, 0, 0, 255, 1})); // pixelate
    tessra_get_palette_color(0, &color, e.out());
    EXPECT_TRUE(same(color, {0, 0, 0, 0, 0})); // transparent

    // The two values just outside the valid range 0 to 15, and the extremes of int, where a check
    // done with arithmetic on the index could overflow.
    for (int index : {-1, 16, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(index);
        const std::string message = "Invalid palette color index, " + std::to_string(index);
        tessra_get_palette_color(index, &color, e.out());
        EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, message);
        tessra_set_palette_color(index, &color, e.out());
        EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, message);
        // The index is checked before the colour.
        tessra_get_palette_color(index, nullptr, e.out());
        EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, message);
    }
    // With a valid index the null pointer is what gets reported, in different words for reading
    // and for writing.
    tessra_get_palette_color(0, nullptr, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "Output parameter can not be NULL");
    tessra_set_palette_color(0, nullptr, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "No color specified");

    // Differs from an ordinary opaque colour in alpha and in the pixelate flag, so the comparison
    // after reading it back covers those two members as well.
    const tessra_palette_color teal = {0, 128, 128, 200, 1};
    tessra_set_palette_color(5, &teal, e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
    tessra_get_palette_color(5, &color, e.out());
    EXPECT_TRUE(same(color, teal));

    tessra_cleanup();
    EXPECT_EQ(tessra_get_number_of_palette_colors(), -1);
    // The changed entry is gone with the clean-up; index 5 is refused just as index 0 was before
    // the start.
    tessra_get_palette_color(5, &color, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "Invalid palette color index, 5");
}

// The palette entries each submission carried, by stream.
std::map<int, std::map<int, vc::PaletteEntry>> sent_palettes(const vc::VirtualCamera &camera) {
    // A later submission of a stream replaces an earlier one in the map, so the result is exact
    // only when the record covers a single pass with one overlay. A submission without palette
    // entries still puts its stream into the map, with an empty inner map; that is how the tests
    // see that nothing was sent.
    std::map<int, std::map<int, vc::PaletteEntry>> sent;
    for (const vc::Submission &s : camera.submissions())
        sent[s.stream_id] = s.palette;
    return sent;
}

TEST_F(ConnectPalette, OnlyRealChangesTravelToTheService) {
    ASSERT_NO_FATAL_FAILURE(init());
    ErrorHolder e;
    const tessra_palette_color teal = {0, 128, 128, 200, 0};
    // Changed before there is any overlay to carry it. The change has to wait for the first
    // submission on each stream.
    tessra_set_palette_color(5, &teal, e.out());
    ASSERT_EQ(add_overlay(TESSRA_CS_PALETTE_4BIT), 1);
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    // One overlay on three streams. The count comes first because the loop below would check
    // nothing if there were no submissions.
    ASSERT_EQ(camera().submissions().size(), 3u);
    for (const auto &[stream_id, palette] : sent_palettes(camera())) {
        SCOPED_TRACE(stream_id);
        // Only the changed entry travels, not the whole palette of 16. Each stream has to get it,
        // so sending it to the first one must not mark it as done for the others.
        ASSERT_EQ(palette.size(), 1u);
        ASSERT_EQ(palette.count(5), 1u);
        const vc::PaletteEntry &entry = palette.at(5);
        EXPECT_EQ(entry.a, 200);
        EXPECT_EQ(entry.r, 0);
        EXPECT_EQ(entry.g, 128);
        EXPECT_EQ(entry.b, 128);
        EXPECT_FALSE(entry.pixelate);
    }

    // Writing the values an entry already holds marks nothing.
    camera().clear_record();
    // Reads entry 2 and writes it back unchanged, and writes teal again to entry 5, which already
    // holds it. Neither is a change, so the next submissions carry an empty palette.
    tessra_palette_color white = {};
    tessra_get_palette_color(2, &white, e.out());
    tessra_set_palette_color(2, &white, e.out());
    tessra_set_palette_color(5, &teal, e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    ASSERT_EQ(camera().submissions().size(), 3u);
    for (const auto &[stream_id, palette] : sent_palettes(camera()))
        EXPECT_TRUE(palette.empty()) << "stream " << stream_id << " got " << palette.size();

    // A real change goes out once, with its values.
    camera().clear_record();
    const tessra_palette_color pale = {250, 240, 230, 255, 1};
    tessra_set_palette_color(7, &pale, e.out());
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    for (const auto &[stream_id, palette] : sent_palettes(camera())) {
        SCOPED_TRACE(stream_id);
        ASSERT_EQ(palette.size(), 1u);
        ASSERT_EQ(palette.count(7), 1u);
        EXPECT_EQ(palette.at(7).r, 250);
        EXPECT_TRUE(palette.at(7).pixelate);
    }
    // The change to entry 7 went out with the pass before. Another pass without a new change must
    // not repeat it.
    camera().clear_record();
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    for (const auto &[stream_id, palette] : sent_palettes(camera()))
        EXPECT_TRUE(palette.empty()) << "stream " << stream_id;
}

TEST_F(ConnectPalette, EntriesAreKeyedAsTheServiceSentThem) {
    // The keys arrive out of order, and each one names the index of its entry, so position in the
    // text must not matter. The members are also deliberately irregular: a missing "a", an "r"
    // beyond a byte, a text in place of a boolean and an entry without any member.
    camera().set_palette_json(R"({"1":{"a":1,"r":300,"g":2,"b":3,"pixelate":"true"},)"
                              R"("0":{"r":7,"g":8,"b":9,"pixelate":true},"2":{}})");
    ASSERT_NO_FATAL_FAILURE(init());
    EXPECT_EQ(tessra_get_number_of_palette_colors(), 3);
    tessra_palette_color color = {};
    ErrorHolder e;
    tessra_get_palette_color(0, &color, e.out());
    EXPECT_TRUE(same(color, {7, 8, 9, 0, 1}));
    tessra_get_palette_color(1, &color, e.out());
    // Entry 1 was sent with red 300, of which the low byte remains: 300 - 256 = 44. Its "pixelate"
    // is the text "true" and not a JSON true, so it reads as 0. In entry 0 the missing alpha reads
    // as 0, and entry 2 without members is zero throughout.
    EXPECT_TRUE(same(color, {44, 2, 3, 1, 0}));
    tessra_get_palette_color(2, &color, e.out());
    EXPECT_TRUE(same(color, {0, 0, 0, 0, 0}));
    tessra_get_palette_color(3, &color, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "Invalid palette color index, 3");
}

TEST_F(ConnectPalette, EntriesFrom64OnAreReadOnly) {
    std::string json = "{";
    // Builds {"0":{},"1":{}, ... "69":{}}, with a comma before each entry but the first.
    for (int i = 0; i < 70; ++i)
        json += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
    json += "}";
    camera().set_palette_json(json);
    ASSERT_NO_FATAL_FAILURE(init());
    EXPECT_EQ(tessra_get_number_of_palette_colors(), 70);

    const tessra_palette_color red = {255, 0, 0, 255, 0};
    tessra_palette_color color = {};
    ErrorHolder e;
    // The last entry that can still be written; 64 is the first that can not.
    tessra_set_palette_color(63, &red, e.out());
    EXPECT_EQ(e.error, nullptr) << e.message();
    // The first and the last of the read-only entries. Both can be read, and after the refused
    // write they still hold the zeros the service sent.
    for (int index : {64, 69}) {
        tessra_set_palette_color(index, &red, e.out());
        EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT,
                            "Palette color index " + std::to_string(index) +
                                " can not be changed: only entries 0 to 63 reach the service");
        tessra_get_palette_color(index, &color, e.out());
        EXPECT_EQ(e.error, nullptr) << e.message();
        EXPECT_TRUE(same(color, {0, 0, 0, 0, 0}));
    }
    // Index 70 does not exist at all, so the ordinary range check answers, not the message about
    // entries that can not be changed.
    tessra_set_palette_color(70, &red, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "Invalid palette color index, 70");
}

// =============================================================================================
// Streams

class ConnectStreams : public ConnectTest {
protected:
    // Adds to the camera's default streams 0, 1 and 2 one stream of the quad view and one that
    // belongs to camera 2. The quad view needs a camera 0 with a resolution, because the listing
    // looks up the source of every stream it keeps.
    vc::Config camera_config() const override {
        vc::Config config;
        config.cameras.push_back({0, "3840x2160"}); // the quad view's source
        config.streams.push_back(stream(4, "quad", 1920, 1080));
        config.streams.push_back(stream(5, "2", 640, 360, "vout"));
        return config;
    }
};

TEST_F(ConnectStreams, TheListingKeepsEveryStreamButYcbcr) {
    // Set here although 1 is the initial value, since another test in the same process may have
    // left it at 0.
    select_answer = 1;
    ASSERT_NO_FATAL_FAILURE(init(TESSRA_BACKEND_CAIRO, select_stream));
    ASSERT_EQ(add_overlay(), 1);
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    EXPECT_EQ(streams_with_overlays(camera()), (std::set<int>{0, 1, 2, 4, 5}));

    const tessra_stream_info *quad = rendered_stream(4);
    ASSERT_NE(quad, nullptr);
    EXPECT_EQ(quad->camera, 0);
    const tessra_stream_info *second = rendered_stream(5);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->camera, 2);
    EXPECT_EQ(second->width, 640);
    EXPECT_EQ(second->height, 360);
    EXPECT_EQ(second->stream_type, TESSRA_STREAM_VOUT);
    const tessra_stream_info *jpeg = rendered_stream(1);
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(jpeg->stream_type, TESSRA_STREAM_JPEG);

    // Two things are checked over all calls: ycbcr streams are sorted out before the application
    // is asked, and the quad stream is offered to it with camera number 0, not with its text.
    bool quad_asked = false;
    for (const SelectCall &c : select_calls) {
        EXPECT_NE(c.type, TESSRA_STREAM_YCBCR) << "a ycbcr stream is never offered";
        quad_asked = quad_asked || (c.camera == 0 && c.width == 1920 && c.height == 1080);
    }
    EXPECT_TRUE(quad_asked);
}

TEST_F(ConnectStreams, ASelectCallbackRefusingEverythingLeavesNoStream) {
    // With 0 as the answer the callback is still asked about the streams, but none is kept.
    // Overlays can then be registered and drawn without an error, and nothing is created on the
    // camera.
    select_answer = 0;
    ASSERT_NO_FATAL_FAILURE(init(TESSRA_BACKEND_CAIRO, select_stream));
    EXPECT_FALSE(select_calls.empty());
    ASSERT_EQ(add_overlay(), 1);
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    EXPECT_TRUE(rendered.empty());
    EXPECT_EQ(calls(camera(), "CreateOverlay"), 0u);
    EXPECT_TRUE(camera().submissions().empty());

    // A new callback counts from the next listing on.
    tessra_set_stream_select_callback(nullptr);
    ErrorHolder e;
    tessra_reload_streams(e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
    EXPECT_EQ(streams_with_overlays(camera()), (std::set<int>{0, 1, 2, 4, 5}));
}

TEST_F(ConnectStreams, ReloadListsTheStreamsAgain) {
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(add_overlay(), 1);
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    // The camera changes its streams without telling anyone.
    camera().add_stream(stream(6, "1", 1280, 720), false);
    ASSERT_TRUE(camera().remove_stream(1, false));
    camera().clear_record();

    ErrorHolder e;
    tessra_reload_streams(e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
    EXPECT_EQ(calls(camera(), "GetManagedObjects"), 1u);
    // One overlay on each of the five old streams 0, 1, 2, 4 and 5. All of them are removed,
    // including those on streams that stay, because a reload starts from nothing and does not
    // compare the old list with the new one.
    EXPECT_EQ(calls(camera(), "RemoveOverlay"), 5u);
    EXPECT_EQ(streams_with_overlays(camera()), (std::set<int>{0, 2, 4, 5, 6}));
    // The five streams of the new listing, each drawn once by the reload itself: 0, 2, 4, 5 and
    // the added 6, without the removed 1.
    EXPECT_EQ(camera().submissions().size(), 5u);
}

TEST_F(ConnectStreams, AFailedListingLeavesNoStreamUntilTheNextOne) {
    // Only the next call fails, so the listing inside tessra_init is hit and the reload further
    // down succeeds.
    camera().fail_dbus("GetManagedObjects", 1, vc::DbusFailure());
    // The listing's failure at init is not the caller's.
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(add_overlay(), 1);
    // A pass without any stream is a success that draws nothing.
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    EXPECT_TRUE(camera().overlays().empty());

    ErrorHolder e;
    tessra_reload_streams(e.out());
    ASSERT_EQ(e.error, nullptr) << e.message();
    EXPECT_EQ(streams_with_overlays(camera()), (std::set<int>{0, 1, 2, 4, 5}));

    // A failed reload has already forgotten the streams and their overlays.
    struct Case {
        vc::DbusFailure failure;
        std::string message; // "" when only the prefix is fixed
    } cases[] = {
        {vc::DbusFailure(), "No result returned when getting list of streams: "
                            "GDBus.Error:org.freedesktop.DBus.Error.Failed: Injected failure"},
        {vc::DbusFailure::replying("('no objects',)"), ""},
        {vc::DbusFailure::replying("()"), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failure.reply);
        camera().fail_dbus("GetManagedObjects", 1, c.failure);
        tessra_reload_streams(e.out());
        ASSERT_NE(e.error, nullptr);
        if (c.message.empty())
            EXPECT_TRUE(
                starts_with(e.message(), "No result returned when getting list of streams: "))
                << e.message();
        else
            EXPECT_EQ(e.message(), c.message);
        // The old overlays were removed before the call that failed and are not brought back. The
        // redraw after it confirms that the pass does not create them again from a list still held
        // somewhere.
        EXPECT_TRUE(camera().overlays().empty());
        ASSERT_NO_FATAL_FAILURE(redraw_ok());
        EXPECT_TRUE(camera().overlays().empty());

        // The failure was scripted for one call, so this reload works and also gives the next case
        // its full set of streams.
        tessra_reload_streams(e.out());
        ASSERT_EQ(e.error, nullptr) << e.message();
        EXPECT_EQ(streams_with_overlays(camera()), (std::set<int>{0, 1, 2, 4, 5}));
    }
}

// Stream objects with properties of the wrong type, missing or unknown, read by the listing.
TEST_F(ConnectStreams, BadPropertiesAreLoggedAndDropTheStreamWhereItCannotBeDrawn) {
    // One stream object each with a single wrong property. `value` is a function, so each GVariant
    // is made at the moment it is handed to the camera, and a null function stands for a property
    // to be removed.
    struct Case {
        int id;
        const char *key;
        std::function<GVariant *()> value; // null: the key is removed
        bool kept;
        int priority; // of the expected log line; 0: none
        std::string log;
    };
    // A stream is dropped when its number, size, camera or rotation can not be read, because it
    // could not be drawn without them. A wrong mirror flag, an unknown key, an unknown type or a
    // wrong Q7ARGBSwap leaves it in use. A camera text that is no number and a missing stream
    // number drop the stream without a log line.
    const std::vector<Case> cases = {
        {10, "Stream", [] { return g_variant_new_string("10"); }, false, LOG_WARNING,
         "get_stream_values(): Unexpected type s of key: Stream"},
        {11, "Resolution", [] { return g_variant_new_int32(640); }, false, LOG_WARNING,
         "get_stream_values(): Unexpected type i of key: Resolution"},
        {12, "Resolution", [] { return g_variant_new_string("640by480"); }, false, LOG_ERR,
         "get_stream_values(): Failed to parse: 640by480"},
        {13, "MirrorEnabled", [] { return g_variant_new_boolean(TRUE); }, true, LOG_WARNING,
         "get_stream_values(): Unexpected type b of key: MirrorEnabled"},
        {14, "FrameRate", [] { return g_variant_new_int32(30); }, true, LOG_WARNING,
         "get_stream_values(): Unknown key: FrameRate"},
        {15, "Rotation", [] { return g_variant_new_uint32(90); }, false, LOG_WARNING,
         "get_stream_values(): Unexpected type u of key: Rotation"},
        {16, "Camera", [] { return g_variant_new_string("front"); }, false, 0, ""},
        {17, "Stream", nullptr, false, 0, ""},
        {18, "Type", [] { return g_variant_new_string("mjpeg"); }, true, 0, ""},
        {19, "MirrorEnabled", [] { return g_variant_new_int32(1); }, true, 0, ""},
        {20, "Q7ARGBSwap", [] { return g_variant_new_string("yes"); }, true, LOG_WARNING,
         "get_stream_values(): Unexpected type s of key: Q7ARGBSwap"},
    };
    for (const Case &c : cases) {
        // Added before tessra_init and without a signal, so the listing is what reads these
        // streams.
        camera().add_stream(stream(c.id, "1", 640, 480), false);
        ASSERT_TRUE(
            camera().set_stream_property(c.id, c.key, c.value ? c.value() : nullptr, false));
    }
    // A stream object without any interface.
    camera().add_stream(stream(21, "1", 640, 480), false);
    // An empty array of interfaces: the object exists but offers no stream properties. It must be
    // skipped, and the line count at the end shows that this happens silently.
    ASSERT_TRUE(camera().set_stream_interfaces(
        21, g_variant_new_array(G_VARIANT_TYPE("{sa{sv}}"), nullptr, 0), false));

    // Whatever was logged before does not belong to the listing and would spoil the exact counts
    // below.
    clear_syslog();
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(add_overlay(), 1);
    ASSERT_NO_FATAL_FAILURE(redraw_ok());

    const std::set<int> kept = streams_with_overlays(camera());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(kept.count(c.id), c.kept ? 1u : 0u);
        if (c.priority != 0) {
            // Exactly once. The text names no stream, so the cases use different texts to tell
            // them apart.
            EXPECT_EQ(syslog_count(c.priority, c.log), 1u) << c.log;
        }
    }
    EXPECT_EQ(kept.count(21), 0u);
    EXPECT_EQ(kept.count(0), 1u);

    // What the kept ones were read as.
    ASSERT_NE(rendered_stream(13), nullptr);
    // Stream 13 sent a boolean where an int32 is expected, so its value true was not taken over.
    // Stream 19 sent the int32 1 and is mirrored.
    EXPECT_EQ(rendered_stream(13)->mirrored, 0);
    ASSERT_NE(rendered_stream(19), nullptr);
    EXPECT_EQ(rendered_stream(19)->mirrored, 1);
    ASSERT_NE(rendered_stream(18), nullptr);
    EXPECT_EQ(rendered_stream(18)->stream_type, TESSRA_STREAM_OTHER);

    // No other line than the expected ones.
    size_t expected_lines = 0;
    for (const Case &c : cases)
        expected_lines += c.priority != 0 ? 1 : 0;
    // Seven of the eleven cases name a log line. The overlay's creation and the drawing must not
    // add any either.
    EXPECT_EQ(syslog_lines().size(), expected_lines);
}

// =============================================================================================
// Stream signals, with the main loop running

using ConnectSignals = ConnectTest;

TEST_F(ConnectSignals, StreamsAreAddedChangedAndRemovedBySignals) {
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(add_overlay(), 1);
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    const std::vector<vc::OverlayInfo> before = camera().overlays();
    ASSERT_EQ(before.size(), 3u);
    camera().clear_record();

    // Announced by a signal this time. No redraw is called: the handler, run by the main loop,
    // creates the overlay on the new stream and draws it.
    camera().add_stream(stream(7, "1", 640, 360));
    ASSERT_TRUE(wait_main_loop([&] {
        const std::vector<vc::OverlayInfo> on7 = camera().overlays(7);
        return on7.size() == 1 && on7[0].shown;
    })) << "stream 7 was not drawn";

    // A change of a known stream replaces it: its overlay is made anew.
    const std::string old_path = camera().overlays(1).at(0).object_path;
    ASSERT_TRUE(camera().set_stream_property(1, "Resolution", g_variant_new_string("640x360")));
    ASSERT_TRUE(wait_main_loop([&] {
        const std::vector<vc::OverlayInfo> on1 = camera().overlays(1);
        // All three conditions are needed: the old overlay is gone, the one that is left is
        // another one, and it already shows a picture. Checking only the number would be satisfied
        // before the signal was handled.
        return on1.size() == 1 && on1[0].object_path != old_path && on1[0].shown;
    })) << "stream 1 was not replaced";

    ASSERT_TRUE(camera().remove_stream(7));
    ASSERT_TRUE(wait_main_loop([&] { return camera().overlays(7).empty(); }))
        << "stream 7 kept its overlay";

    // Created were the overlay on stream 7 and the new one on stream 1; removed were the old one
    // on stream 1 and the one on stream 7. A higher number would mean that streams not named in a
    // signal were rebuilt too.
    EXPECT_EQ(calls(camera(), "CreateOverlay"), 2u);
    EXPECT_EQ(calls(camera(), "RemoveOverlay"), 2u);
    EXPECT_EQ(streams_with_overlays(camera()), (std::set<int>{0, 1, 2}));
    // Every stream is still drawn.
    camera().clear_record();
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    EXPECT_EQ(camera().submissions().size(), 3u);
}

TEST_F(ConnectSignals, BrokenSignalsChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(add_overlay(), 1);
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    camera().clear_record();
    clear_syslog();

    // A new stream that cannot be read.
    camera().add_stream(stream(8, "1", 640, 360), false);
    ASSERT_TRUE(camera().set_stream_property(8, "Resolution", g_variant_new_int32(640)));
    const std::string bad_type = "get_stream_values(): Unexpected type i of key: Resolution";
    ASSERT_TRUE(wait_main_loop([&] { return syslog_has(LOG_WARNING, bad_type); })) << bad_type;

    // Removals of paths without a stream number.
    for (const char *path : {"/com/vorn/Graphics2/Stream/abc", "/com/vorn/Graphics2/Stream",
                             "/com/vorn/Graphics2/Stream/", "/"}) {
        const char *names[] = {vc::kStreamInterface, nullptr};
        // "/com/vorn/Graphics2/Stream/" is no object path; it is sent as a string instead.
        const bool valid_path = g_variant_is_object_path(path);
        camera().emit_stream_signal("InterfacesRemoved",
                                    valid_path ? g_variant_new("(o^as)", path, names)
                                               : g_variant_new("(s^as)", path, names));
        // With a string in place of the object path the signal has another type, so no line about
        // a missing stream id is awaited for it.
        if (!valid_path)
            continue;
        const std::string line =
            std::string("on_streams_changed(): No stream id in object path: ") + path;
        EXPECT_TRUE(wait_main_loop([&] { return syslog_has(LOG_WARNING, line); })) << line;
    }
    // Signals of other shapes and names.
    camera().emit_stream_signal("InterfacesAdded", g_variant_new("(s)", "not a stream"));
    camera().emit_stream_signal("InterfacesAdded", nullptr);
    camera().emit_stream_signal("InterfacesRemoved", g_variant_new("(i)", 0));
    camera().emit_stream_signal("InterfacesRemoved", g_variant_new("(oi)", "/com/vorn/x/0", 0));
    camera().emit_stream_signal("SomethingElse",
                                g_variant_new("(o)", "/com/vorn/Graphics2/Stream/0"));

    // The signals arrive in order: once a removal of stream 2 has been handled, all of the above
    // have been too.
    ASSERT_TRUE(camera().remove_stream(2));
    ASSERT_TRUE(wait_main_loop([&] { return camera().overlays(2).empty(); }));
    EXPECT_EQ(streams_with_overlays(camera()), (std::set<int>{0, 1}));
    // The single removal belongs to stream 2, which was really removed. Any more would come from
    // one of the broken signals.
    EXPECT_EQ(calls(camera(), "RemoveOverlay"), 1u);
    EXPECT_EQ(calls(camera(), "CreateOverlay"), 0u);
    for (const tessra_test::SyslogLine &line : syslog_lines())
        EXPECT_NE(line.priority, LOG_ERR) << line.text;
}

// =============================================================================================
// The graphics service vanishing and returning, with the main loop running

using ConnectVanish = ConnectTest;

// The library logs both lines as warnings. Since they are written by the handlers of the name
// watch, waiting for them tells when the handler has run.
const std::string vanished_line = "on_name_vanished(): com.vorn.Graphics2 vanished";
const std::string appeared_line = "on_name_appeared(): com.vorn.Graphics2 appeared";

void vanish(vc::VirtualCamera &camera) {
    // Counted before the names are released. A test can pass through several vanishings, and only
    // a number higher than this one belongs to the present one.
    const size_t seen = syslog_count(LOG_WARNING, vanished_line);
    ErrorHolder e;
    ASSERT_TRUE(camera.release_names(true, e.out())) << e.message();
    ASSERT_TRUE(wait_main_loop([&] { return syslog_count(LOG_WARNING, vanished_line) > seen; }))
        << "no " << vanished_line;
}

// The awaited line is a parameter because the return can end in two ways: appeared_line as a
// warning when the set-up succeeded, or an error that names the step that failed. The count is
// taken before the names are owned again, for the same reason as in vanish().
void reappear(vc::VirtualCamera &camera, int priority, const std::string &line) {
    const size_t seen = syslog_count(priority, line);
    ErrorHolder e;
    ASSERT_TRUE(camera.own_names(e.out())) << e.message();
    ASSERT_TRUE(wait_main_loop([&] { return syslog_count(priority, line) > seen; }))
        << "no " << line;
}

// Both drawing and creating have to be refused with the error code of their own for this state, so
// an application can tell a service that is away from one that answered wrongly.
void expect_unavailable() {
    ErrorHolder e;
    tessra_redraw(e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_SERVICE_UNAVAILABLE, "Overlay service is not available");
    tessra_overlay_data d;
    tessra_init_overlay_data(&d);
    EXPECT_EQ(tessra_create_overlay(&d, nullptr, e.out()), -1);
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_SERVICE_UNAVAILABLE, "Overlay service is not available");
}

TEST_F(ConnectVanish, TheRegistryAndThePaletteOutliveTheService) {
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(add_overlay(TESSRA_CS_PALETTE_4BIT), 1);
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    const tessra_palette_color olive = {128, 128, 0, 255, 0};
    ErrorHolder e;
    tessra_set_palette_color(3, &olive, e.out());
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    // The library's watch also reports the name at its first answer. That has to be over before
    // the log is cleared, or its line could be taken for the later return.
    settle_name_watch();
    clear_syslog();

    ASSERT_NO_FATAL_FAILURE(vanish(camera()));
    expect_unavailable();
    tessra_palette_color color = {};
    // The palette is held in the process, so the changed entry can be read while nobody answers on
    // the bus.
    tessra_get_palette_color(3, &color, e.out());
    EXPECT_TRUE(same(color, olive)) << e.message();

    rendered.clear();
    camera().clear_record();
    ASSERT_NO_FATAL_FAILURE(reappear(camera(), LOG_WARNING, appeared_line));
    // The streams were listed again, and the overlay made anew on each by the library alone.
    EXPECT_EQ(calls(camera(), "GetManagedObjects"), 1u);
    EXPECT_EQ(calls(camera(), "GetCommandChannel"), 1u);
    // One overlay on three streams. No redraw was called since the return, so the library created
    // and drew them from its registry.
    EXPECT_EQ(calls(camera(), "CreateOverlay"), 3u);
    EXPECT_EQ(streams_with_overlays(camera()), (std::set<int>{0, 1, 2}));
    ASSERT_EQ(rendered.size(), 3u);
    for (const Rendered &r : rendered)
        EXPECT_EQ(r.overlay_id, 1);
    // The changed colour went with the first buffer of each new overlay.
    for (const vc::OverlayInfo &o : camera().overlays()) {
        SCOPED_TRACE(o.stream_id);
        EXPECT_TRUE(o.shown);
        // Protects the access to entry 3 below; a palette of 3 entries would end at index 2.
        ASSERT_GT(o.palette.size(), 3u);
        EXPECT_EQ(o.palette[3].r, 128);
        EXPECT_EQ(o.palette[3].g, 128);
        EXPECT_EQ(o.palette[3].b, 0);
    }
    tessra_get_palette_color(3, &color, e.out());
    EXPECT_TRUE(same(color, olive));

    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    // The next id after 1. Had the registry been rebuilt at the return, the numbering would have
    // started at 1 again.
    EXPECT_EQ(add_overlay(), 2); // the registry kept its ids
    for (const tessra_test::SyslogLine &line : syslog_lines())
        EXPECT_NE(line.priority, LOG_ERR) << line.text;
}

TEST_F(ConnectVanish, AReturnWhoseSetUpFailsLeavesTheServiceUnavailable) {
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(add_overlay(), 1);
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    settle_name_watch();

    const std::string injected = "GDBus.Error:org.freedesktop.DBus.Error.Failed: Injected failure";
    // The step of the new set-up that fails, and the error line it leaves. The resolution case
    // shows that a failing lookup during the return is handled like a failing listing.
    struct Case {
        const char *member;
        std::string line;
    } cases[] = {
        {"GetManagedObjects", "on_name_appeared(): Failed to list streams: No result returned "
                              "when getting list of streams: " +
                                  injected},
        {"GetSourceResolution", "on_name_appeared(): Failed to initialize streams: " + injected},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        ASSERT_NO_FATAL_FAILURE(vanish(camera()));
        // Scripted while the service is away, so the one failing call is the one the library makes
        // when the name returns.
        camera().fail_dbus(c.member, 1, vc::DbusFailure());
        ASSERT_NO_FATAL_FAILURE(reappear(camera(), LOG_ERR, c.line));
        // The name has an owner again, but the library must not count the service as available
        // with only half of its set-up done.
        expect_unavailable();
        EXPECT_TRUE(camera().overlays().empty());

        // Until the next appearance.
        ASSERT_NO_FATAL_FAILURE(vanish(camera()));
        camera().clear_record();
        clear_syslog();
        ASSERT_NO_FATAL_FAILURE(reappear(camera(), LOG_WARNING, appeared_line));
        EXPECT_EQ(streams_with_overlays(camera()), (std::set<int>{0, 1, 2}));
        ASSERT_NO_FATAL_FAILURE(redraw_ok());
        clear_syslog();
    }
    tessra_cleanup();
    expect_all_released();
}

// =============================================================================================
// Broken replies on the command channel during tessra_init

using ConnectReplies = ConnectTest;

// Builds a valid reply whose text is one byte shorter than the argument, leaving room for the NUL.
// Head and tail take 8 and 39 bytes, so 2048 gives 2000 letters of padding and a text of 2047. The
// versions stand behind the padding: a reply that is cut off loses them. The argument has to be at
// least 48, below that the unsigned subtraction wraps around.
std::string padded_versions_reply(size_t bytes_with_nul) {
    const std::string head = R"({"pad":")";
    const std::string tail = R"(","data":{"apiVersions":["1.0","1.2"]}})";
    return head + std::string(bytes_with_nul - 1 - head.size() - tail.size(), 'p') + tail;
}

// Lets tessra_init fail at each check of the two replies in turn. After each failure the message
// is compared exactly, and palette, channel and descriptors must be gone.
TEST_F(ConnectReplies, EachBrokenReplyFailsInitWithItsText) {
    using Failure = vc::CommandFailure;
    // The beginnings for replies that arrived but could not be used. Failures of the transport
    // have no such middle part and are spelled out in the table.
    const std::string versions = "Failed to get supported versions, error on socket: ";
    const std::string palette = "Failed to get the default palette, error: ";
    // The presence of an "error" member decides, even when it is null and valid data stands beside
    // it. Its code and message are reported only when the code is a JSON integer and the message a
    // string; 5.0 and "5" lead to "Unknown error". The code 4294967297 is 2^32 + 1 and would be
    // printed as 1 if it were cut to 32 bits.
    struct Case {
        const char *method;  // the request answered wrongly; "" for a palette text
        Failure failure;     // for `method`
        // The indices must run from 0 up to the number of entries. {"0":{},"5":{}} has two
        // entries, so 5 is out of range. "01" and "1" are the same index 1, and "x" reads as 0 and
        // thereby meets the entry "0", so both count as given twice.
        std::string json;    // the camera's palette, for a palette text
        std::string message; // of the 3000 error
    };
    auto raw = [](const std::string &text) { return Failure::raw_text(text); };
    // The length cases lie around the limit of 2048 bytes. A reply of 2049 bytes with its NUL is
    // valid JSON and is refused for its length alone, and the longer ones show that the length is
    // reported rather than the broken content.
    const std::vector<Case> cases = {
        // getSupportedVersions: each check in turn.
        {"getSupportedVersions", raw("{not json"), "", versions + "Failed to parse JSON response"},
        {"getSupportedVersions", Failure::raw_text("\x01\xff", false), "",
         versions + "Failed to parse JSON response"},
        {"getSupportedVersions", raw(""), "", versions + "Failed to parse JSON response"},
        {"getSupportedVersions", raw(R"({"context":"1234"})"), "",
         versions + "No valid data node in response"},
        {"getSupportedVersions", raw(R"({"data":["1.2"]})"), "",
         versions + "No valid data node in response"},
        {"getSupportedVersions", raw(R"(["1.2"])"), "",
         versions + "No valid data node in response"},
        {"getSupportedVersions", raw(R"({"data":{}})"), "",
         versions + "No valid apiVersions node in repsonse"},
        {"getSupportedVersions", raw(R"({"data":{"apiVersions":"1.2"}})"), "",
         versions + "No valid apiVersions node in repsonse"},
        {"getSupportedVersions", raw(R"({"data":{"apiVersions":[]}})"), "",
         versions + "No supported versions in response"},
        {"getSupportedVersions", raw(R"({"data":{"apiVersions":["1.0",2]}})"), "",
         versions + "Bad format of supported versions in response"},
        {"getSupportedVersions", raw(R"({"data":{"apiVersions":["1.0",null]}})"), "",
         versions + "Bad format of supported versions in response"},
        // An "error" member of every JSON type, and objects lacking or mistyping a member.
        {"getSupportedVersions", raw(R"({"error":null,"data":{"apiVersions":["1.2"]}})"), "",
         versions + "Unknown error"},
        {"getSupportedVersions", raw(R"({"error":true})"), "", versions + "Unknown error"},
        {"getSupportedVersions", raw(R"({"error":1006})"), "", versions + "Unknown error"},
        {"getSupportedVersions", raw(R"({"error":1.5})"), "", versions + "Unknown error"},
        {"getSupportedVersions", raw(R"({"error":"busy"})"), "", versions + "Unknown error"},
        {"getSupportedVersions", raw(R"({"error":[1006,"busy"]})"), "", versions + "Unknown error"},
        {"getSupportedVersions", raw(R"({"error":{}})"), "", versions + "Unknown error"},
        {"getSupportedVersions", raw(R"({"error":{"code":5}})"), "", versions + "Unknown error"},
        {"getSupportedVersions", raw(R"({"error":{"message":"busy"}})"), "",
         versions + "Unknown error"},
        {"getSupportedVersions", raw(R"({"error":{"code":"5","message":"busy"}})"), "",
         versions + "Unknown error"},
        {"getSupportedVersions", raw(R"({"error":{"code":5,"message":7}})"), "",
         versions + "Unknown error"},
        {"getSupportedVersions", raw(R"({"error":{"code":5.0,"message":"busy"}})"), "",
         versions + "Unknown error"},
        {"getSupportedVersions", raw(R"({"error":{"code":-3,"message":"busy"}})"), "",
         versions + "busy (code -3)"},
        {"getSupportedVersions", raw(R"({"error":{"code":4294967297,"message":"big"}})"), "",
         versions + "big (code 4294967297)"},
        {"getSupportedVersions", Failure::error(vc::kCodeMalformed, "Malformed request"), "",
         versions + "Malformed request (code 1001)"},
        // getDefaultPalette.
        {"getDefaultPalette", raw("garbage"), "", palette + "Failed to parse JSON response"},
        {"getDefaultPalette", raw(R"({"context":"1234"})"), "",
         palette + "No valid data in response"},
        {"getDefaultPalette", Failure::error(vc::kCodeBadParams, "No palette"), "",
         palette + "No palette (code 1003)"},
        {"", Failure(), "[]", palette + "No valid palette in repsonse"},
        {"", Failure(), "\"0\"", palette + "No valid palette in repsonse"},
        {"", Failure(), "{}", palette + "No palette colors in response"},
        {"", Failure(), R"({"0":{},"1":7})", palette + "Invalid color data in palette response"},
        {"", Failure(), R"({"0":{},"5":{}})",
         palette + "Invalid color data in palette response: index 5 out of range"},
        {"", Failure(), R"({"0":{},"-1":{}})",
         palette + "Invalid color data in palette response: index -1 out of range"},
        {"", Failure(), R"({"0":{},"99999999999999999999":{}})",
         palette + "Invalid color data in palette response: index 99999999999999999999 out of "
                   "range"},
        {"", Failure(), R"({"1":{},"01":{}})",
         palette + "Invalid color data in palette response: index 01 given twice"},
        {"", Failure(), R"({"0":{},"x":{}})",
         palette + "Invalid color data in palette response: index x given twice"},
        // The transport.
        {"getSupportedVersions", Failure::of(Failure::Kind::CloseBeforeDescriptor), "",
         "Failed to get supported versions: no response (connection was closed)"},
        {"getDefaultPalette", Failure::of(Failure::Kind::CloseBeforeDescriptor), "",
         "Failed to get the default palette: no response (connection was closed)"},
        {"getSupportedVersions", raw(padded_versions_reply(2049)), "",
         "Failed to get supported versions: reply longer than 2048 bytes"},
        {"getSupportedVersions", raw(std::string(3000, ' ')), "",
         "Failed to get supported versions: reply longer than 2048 bytes"},
        {"getDefaultPalette", raw(std::string(4096, '{')), "",
         "Failed to get the default palette: reply longer than 2048 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message + " / " + (c.json.empty() ? c.failure.raw.substr(0, 60) : c.json));
        // Takes back what the case before has set up. A scripted failure that was not used, or a
        // broken palette, would otherwise hit the wrong case.
        camera().clear_failures();
        camera().set_palette(vc::default_palette());
        // An empty method selects the other way to break the start: the camera answers properly
        // but with the palette text of the case.
        if (c.method[0] != '\0')
            camera().fail_command(c.method, 1, c.failure);
        else
            camera().set_palette_json(c.json);

        tessra_settings s = settings_for(TESSRA_BACKEND_CAIRO);
        ErrorHolder e;
        tessra_init(&s, e.out());
        EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_SERVICE, c.message);
        EXPECT_EQ(tessra_get_number_of_palette_colors(), -1);
        // Clean-up after a failed start has to be possible, and must leave no channel or
        // descriptor from the steps that had succeeded.
        tessra_cleanup();
        expect_all_released();
    }

    // Nothing of it stays: the next start works.
    camera().clear_failures();
    camera().set_palette(vc::default_palette());
    camera().clear_record();
    ASSERT_NO_FATAL_FAILURE(init());
    EXPECT_EQ(tessra_get_number_of_palette_colors(), 16);
    ASSERT_EQ(add_overlay(), 1);
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    EXPECT_EQ(camera().submissions().size(), 3u);
}

// The counterpart to the 2049 bytes refused above: 2048 bytes on the wire still fit, whether the
// last one is the NUL or a character.
TEST_F(ConnectReplies, AReplyOfExactly2048BytesIsReadWhole) {
    for (bool nul : {true, false}) {
        SCOPED_TRACE(nul ? "with its NUL" : "without a NUL");
        // With the NUL the text has 2047 characters, without it 2048; both times 2048 bytes are
        // sent.
        const std::string text = padded_versions_reply(nul ? 2048 : 2049);
        ASSERT_EQ(text.size() + (nul ? 1 : 0), 2048u);
        camera().fail_command("getSupportedVersions", 1, vc::CommandFailure::raw_text(text, nul));
        camera().clear_record();
        ASSERT_NO_FATAL_FAILURE(init());
        EXPECT_EQ(tessra_get_number_of_palette_colors(), 16);
        const std::vector<vc::Event> palette = camera().requests("getDefaultPalette");
        ASSERT_EQ(palette.size(), 1u);
        // The version comes from the very end of the long reply, so finding it in the next request
        // proves that the end was read too.
        EXPECT_NE(palette[0].text.find("\"apiVersion\": \"1.2\""), std::string::npos);
        tessra_cleanup();
        expect_all_released();
    }
}

// =============================================================================================
// Broken exchanges while drawing

using ConnectTransport = ConnectTest;

TEST_F(ConnectTransport, AFailedGetBufferExchangeIsReportedAndTheNextOneReconnects) {
    using Failure = vc::CommandFailure;
    struct Case {
        const char *what;
        Failure failure;
        std::string message; // exact, or the prefix when `prefix_only`
        bool prefix_only;
        // A connection that was closed, or a reply that came without its descriptor, makes the
        // channel unusable. After a reply that was read whole but has a wrong content the channel
        // is still in step and is kept.
        bool reconnects; // the socket was dropped: a new "GetCommandChannel" follows
    } cases[] = {
        {"closed after the descriptor", Failure::of(Failure::Kind::CloseAfterDescriptor),
         "Failed to get buffer handle: no response (connection was closed)", false, true},
        {"closed before the descriptor", Failure::of(Failure::Kind::CloseBeforeDescriptor),
         "Failed to get buffer handle: ", true, true},
        {"no descriptor", Failure::of(Failure::Kind::NoDescriptor),
         "Failed to get buffer handle: ", true, true},
        {"error object", Failure::error(vc::kCodeUnknownBuffer, "Gone"),
         "Failed to get buffer handle: Gone (code 1005)", false, false},
        {"garbage", Failure::raw_text("garbage"),
         "Failed to get buffer handle: Failed to parse JSON response", false, false},
        {"buffer not a number", Failure::raw_text(R"({"data":{"buffer":"1"}})"),
         "Failed to get buffer handle: No valid buffer node in response", false, false},
    };
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(add_overlay(), 1);
    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        camera().clear_record();
        // Only the first getBuffer of the pass fails, which is the one for stream 0.
        camera().fail_command("getBuffer", 1, c.failure);
        ErrorHolder e;
        tessra_redraw(e.out());
        ASSERT_NE(e.error, nullptr);
        if (c.prefix_only)
            EXPECT_TRUE(starts_with(e.message(), c.message)) << e.message();
        else
            EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_SERVICE, c.message);
        // Stream 0 failed; streams 1 and 2 were drawn in the same pass.
        EXPECT_EQ(camera().submissions().size(), 2u);
        EXPECT_EQ(calls(camera(), "GetCommandChannel"), c.reconnects ? 1u : 0u);
        // There is one channel in the end whether or not it was replaced. The camera may notice
        // the closing of the old one a little later, hence the wait.
        EXPECT_TRUE(camera().wait_until([&] { return camera().open_channels() == 1; }))
            << camera().open_channels();

        camera().clear_record();
        ASSERT_NO_FATAL_FAILURE(redraw_ok());
        EXPECT_EQ(camera().submissions().size(), 3u);
    }
    tessra_cleanup();
    expect_all_released();
}

// A camera with a single stream, so that each pass is exactly one exchange for a buffer. With more
// streams, the next stream of the same pass could already meet the second half of the split reply.
// The list is assigned and not appended to, which removes the default streams.
class ConnectSplit : public ConnectTest {
protected:
    vc::Config camera_config() const override {
        vc::Config config;
        config.streams = {stream(0, "1", 1920, 1080)};
        return config;
    }
};

// A reply in two writes: the second half must not be taken for the reply of the next exchange.
TEST_F(ConnectSplit, TheRestOfASplitReplyIsNotTheNextReply) {
    ASSERT_NO_FATAL_FAILURE(init());
    ASSERT_EQ(add_overlay(), 1);
    ASSERT_NO_FATAL_FAILURE(redraw_ok());

    vc::CommandFailure split = vc::CommandFailure::of(vc::CommandFailure::Kind::SplitReply);
    // The first write carries only 5 bytes, which are not complete JSON, so the exchange ends with
    // a parse error while the rest is still on its way.
    split.split_at = 5;
    camera().fail_command("getBuffer", 1, split);
    camera().clear_record();
    ErrorHolder e;
    tessra_redraw(e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_SERVICE,
                        "Failed to get buffer handle: Failed to parse JSON response");
    // The camera has written the second half by now.
    camera_barrier(camera());

    // The second half now waits in the socket. The library finds it before it takes anything for a
    // reply and gives up the exchange; without that check, each reply would be matched with the
    // request after its own.
    tessra_redraw(e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_SERVICE,
                        "Failed to get buffer handle: unexpected data on the command channel");
    EXPECT_TRUE(camera().submissions().empty());

    ASSERT_NO_FATAL_FAILURE(redraw_ok());
    EXPECT_EQ(camera().submissions().size(), 1u);
    // One reconnection over all three passes: the channel with the left-over data is replaced
    // once, and the last pass draws over the new one.
    EXPECT_EQ(calls(camera(), "GetCommandChannel"), 1u);
    tessra_cleanup();
    expect_all_released();
}

// =============================================================================================
// Broken answers to the D-Bus calls of tessra_init

using ConnectCalls = ConnectTest;

TEST_F(ConnectCalls, AFailedGetCommandChannelIsCalledAgainByTheNextInit) {
    camera().fail_dbus("GetCommandChannel", 1, vc::DbusFailure());
    tessra_settings s = settings_for(TESSRA_BACKEND_CAIRO);
    ErrorHolder e;
    tessra_init(&s, e.out());
    ASSERT_NE(e.error, nullptr);
    // The D-Bus error of the service reaches the caller with its name, not wrapped into one of the
    // library's own errors.
    EXPECT_EQ(remote_name(e.error), vc::kErrorInjected) << e.message();
    EXPECT_EQ(tessra_get_number_of_palette_colors(), -1);
    tessra_cleanup();
    expect_all_released();

    ASSERT_NO_FATAL_FAILURE(init());
    // The record was not cleared in between: one call failed, and the second start made its own
    // instead of keeping the failed result.
    EXPECT_EQ(calls(camera(), "GetCommandChannel"), 2u);
    EXPECT_EQ(tessra_get_number_of_palette_colors(), 16);
}

TEST_F(ConnectCalls, AGetCommandChannelReplyWithoutAUsableSocketFailsInit) {
    // The reply's body as GVariant text, and the number of descriptors attached to it. A handle is
    // an index into the attached descriptors, so "(handle 3,)" with one descriptor points behind
    // the end, and "(handle 0,)" is only valid with at least one.
    struct Case {
        const char *body;
        int fds;
    } cases[] = {
        {"(handle 3,)", 1},          // the handle is not in the fd list
        {"(handle 0,)", 0},          // no fd list at all
        {"(handle -1,)", 1},         // a negative handle
        {"('socket',)", 0},          // not a handle
        {"(handle 1, handle 0)", 2}, // two handles
        {"()", 1},                   // no handle
        {"(handle 0,)", 1},          // a descriptor that is no socket
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.body) + " with " + std::to_string(c.fds) + " descriptors");
        camera().clear_record();
        camera().fail_dbus("GetCommandChannel", 1, vc::DbusFailure::replying(c.body, c.fds));
        tessra_settings s = settings_for(TESSRA_BACKEND_CAIRO);
        ErrorHolder e;
        tessra_init(&s, e.out());
        EXPECT_NE(e.error, nullptr);
        // Nothing may be written to a descriptor that was not accepted as the command channel.
        EXPECT_TRUE(camera().requests().empty());
        EXPECT_EQ(tessra_get_number_of_palette_colors(), -1);
        tessra_cleanup();
        // Here this also covers the descriptors that came with the refused replies: they belong to
        // the receiver and have to be closed although none was used.
        expect_all_released();
    }
    ASSERT_NO_FATAL_FAILURE(init());
    EXPECT_EQ(tessra_get_number_of_palette_colors(), 16);
}

TEST_F(ConnectCalls, AFailedFirstResolutionLookupLeavesNothingBuilt) {
    struct Case {
        const char *what;
        // Prepares the camera for the case. The check beside it looks at the error, whose form
        // differs: the library's own error for a text it can not parse, the remote one for a D-Bus
        // failure.
        std::function<void(vc::VirtualCamera &)> script;
        std::function<void(const GError *)> check;
    };
    const std::vector<Case> cases = {
        {"a text that is not two numbers",
         [](vc::VirtualCamera &c) { c.set_source_resolution(1, "1920by1080"); },
         [](const GError *error) {
             EXPECT_EQ(error->domain, g_quark_from_static_string("Tessra-Error"));
             EXPECT_EQ(error->code, TESSRA_ERROR_SERVICE);
             EXPECT_STREQ(error->message, "Could not parse the source resolution: \"1920by1080\"");
         }},
        {"no camera 1", [](vc::VirtualCamera &c) { c.remove_camera(1); },
         [](const GError *error) { EXPECT_EQ(remote_name(error), vc::kErrorNoSuchCamera); }},
        {"a D-Bus error",
         [](vc::VirtualCamera &c) { c.fail_dbus("GetSourceResolution", 1, vc::DbusFailure()); },
         [](const GError *error) { EXPECT_EQ(remote_name(error), vc::kErrorInjected); }},
        {"a reply of another type",
         [](vc::VirtualCamera &c) {
             c.fail_dbus("GetSourceResolution", 1, vc::DbusFailure::replying("(1920, 1080)"));
         },
         [](const GError *) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        camera().clear_record();
        c.script(camera());
        tessra_settings s = settings_for(TESSRA_BACKEND_CAIRO);
        ErrorHolder e;
        tessra_init(&s, e.out());
        ASSERT_NE(e.error, nullptr);
        c.check(e.error);
        // Init stopped at its first lookup: no channel, no palette, no listing, and no cache.
        EXPECT_EQ(calls(camera(), "GetCommandChannel"), 0u);
        EXPECT_EQ(calls(camera(), "GetManagedObjects"), 0u);
        EXPECT_EQ(tessra_get_number_of_palette_colors(), -1);
        ErrorHolder lookup;
        tessra_get_max_resolution_width(2, lookup.out());
        tessra_get_max_resolution_width(2, lookup.out());
        // One call was made by the failed tessra_init and two by the lookups just above. With a
        // cache left behind, the second lookup of camera 2 would have been answered from it and
        // the count would be 2.
        EXPECT_EQ(calls(camera(), "GetSourceResolution"), 3u);
        tessra_cleanup();
        expect_all_released();

        // Gives camera 1 its source back, which two of the cases have changed or removed. The
        // start after it shows that the failed one left nothing in its way.
        camera().set_source_resolution(1, 1920, 1080);
        ASSERT_NO_FATAL_FAILURE(init());
        ASSERT_EQ(add_overlay(), 1);
        ASSERT_NO_FATAL_FAILURE(redraw_ok());
        tessra_cleanup();
        expect_all_released();
    }
}

} // namespace
