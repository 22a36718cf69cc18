// SPDX-License-Identifier: MIT
// Drawing through the public interface, seen from the camera: the overlay service's
// dictionaries and calls, the command channel's requests and submissions, the buffers as they
// arrive, and the frames the camera composes from them.
#include "outcome.h"
#include "syslog_capture.h"
#include "tessra.h"
#include "tessra_test.h"
#include "compose.h"
#include "test_bus.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace vc = tessra::virtcam;
using tessra_test::ErrorHolder;
using tessra_test::overlay_data;
using Entries = std::vector<std::pair<std::string, std::string>>;
using Points = std::vector<std::pair<int, int>>;

using tessra_test::Outcome;
using tessra_test::redraw;

// Binds the outcome to a reference first, so an argument such as redraw() runs once although two
// of its fields are read. The do/while wrapper makes the macro one statement, which lets it stand
// as the unbraced body of a for loop. A failure here is reported and the test goes on.
#define EXPECT_OK(outcome)                                                                         \
    do {                                                                                           \
        const Outcome &outcome_ = (outcome);                                                       \
        EXPECT_FALSE(outcome_.failed) << outcome_.message;                                         \
    } while (0)

// The first check is fatal and returns from the calling function, so this can stand only in a
// function returning void. The message is compared whole, which also checks the order of several
// errors joined by "; ".
#define EXPECT_OUTCOME(outcome, expected_code, expected_message)                                   \
    do {                                                                                           \
        const Outcome &outcome_ = (outcome);                                                       \
        ASSERT_TRUE(outcome_.failed);                                                              \
        EXPECT_EQ(outcome_.domain, g_quark_from_static_string("Tessra-Error"));                    \
        EXPECT_EQ(outcome_.code, (expected_code));                                                 \
        EXPECT_EQ(outcome_.message, (expected_message));                                           \
    } while (0)

// --- the application's callbacks --------------------------------------------------------

struct RenderCall {
    // Kept as an address, to compare between calls after the fact. The tests draw through the
    // pointer only inside the draw hook, while the callback is running.
    void *context = nullptr;
    int overlay_id = 0;
    // A copy of the struct the callback points to, so a test can read it after the callback has
    // returned.
    tessra_stream_info stream = {};
    tessra_pos_type pos_type = TESSRA_POS_TOPLEFT;
    float x = 0.0f, y = 0.0f;
    int width = 0, height = 0;
    // Tells which of the two render callbacks ran: the plain one passes no timestamp, the synced
    // one passes a pointer.
    bool synced = false;
    // Stays zero when synced is false.
    tessra_timestamp timestamp = {};
    void *user_data = nullptr;
};

using DrawHook = std::function<void(void *context, const RenderCall &call)>;
using AdjustHook =
    std::function<void(int id, const tessra_stream_info &stream, tessra_pos_type *pos_type,
                       float *x, float *y, int *width, int *height)>;

// The library takes plain C function pointers, which cannot capture a test's variables. The
// callbacks below therefore go through this one shared record, and a test puts its lambdas here.
// The fixture replaces the record before and after a test, so a lambda that captured the locals of
// one test is not called in the next.
struct Hooks {
    std::vector<RenderCall> renders;
    DrawHook draw;
    AdjustHook adjust;
};

// Built on the first call. Access takes no lock, so the callbacks have to run on the thread of the
// test body, as they do when redraw() or the main loop in the test causes them.
Hooks &hooks() {
    static Hooks h;
    return h;
}

// Shared end of both render callbacks. The call is recorded before the draw hook runs, so a hook
// already finds its own call in the list. The hook gets the local copy and not the list element,
// so growing or clearing the list cannot invalidate its reference.
void record_render(void *context, int id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   const tessra_timestamp *timestamp, void *user_data) {
    RenderCall call;
    call.context = context;
    call.overlay_id = id;
    call.stream = *stream;
    call.pos_type = pos_type;
    call.x = x;
    call.y = y;
    call.width = width;
    call.height = height;
    call.synced = timestamp != nullptr;
    if (timestamp != nullptr)
        call.timestamp = *timestamp;
    call.user_data = user_data;
    hooks().renders.push_back(call);
    // Calling an empty std::function throws, and here that would unwind through the library that
    // made the callback. Tests that look only at sizes or requests set no hook and leave the
    // buffer as they got it.
    if (hooks().draw)
        hooks().draw(context, call);
}

// Has the plain callback's signature and passes a null timestamp on, which record_render turns
// into synced == false.
void render(void *context, int id, const tessra_stream_info *stream, tessra_pos_type pos_type,
            float x, float y, int width, int height, void *user_data) {
    record_render(context, id, stream, pos_type, x, y, width, height, nullptr, user_data);
}

void synced_render(void *context, int id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   const tessra_timestamp *timestamp, void *user_data) {
    record_render(context, id, stream, pos_type, x, y, width, height, timestamp, user_data);
}

void adjust(int id, const tessra_stream_info *stream, tessra_pos_type *pos_type, float *x, float *y,
            int *width, int *height, void *) {
    // The hook gets the library's own pointers and changes the values in place. The stream goes in
    // by reference for reading. Without a hook nothing is written, so the overlay keeps the
    // position and size it was created with.
    if (hooks().adjust)
        hooks().adjust(id, *stream, pos_type, x, y, width, height);
}

// Keeps stream 0 of the default camera (camera 1, 1920x1080, h264) only.
int keep_first_stream(int camera, int width, int, int, int, int type) {
    // Tests that count buffers, handles or errors pass this to start(), so that one redraw handles
    // one pair per overlay and the expected numbers stay small.
    return camera == 1 && width == 1920 && type == TESSRA_STREAM_H264;
}

// Stores the number in the pointer value itself, so there is no memory to own or free. Read it
// back with from_user_data and do not dereference it.
void *as_user_data(int value) {
    return GINT_TO_POINTER(value);
}

int from_user_data(void *value) {
    return GPOINTER_TO_INT(value);
}

// Bytes of a buffer in the service's layout.
size_t buffer_bytes(tessra_color_space color_space, int width, int height) {
    // Widened before the multiplication, so the product is not limited to the range of int.
    // Examples from the tests: 16x4 in ARGB32 gives 256 bytes, 16x2 in 4-bit gives 16, and 32x32
    // in 1-bit gives 128. The divisions are exact because the callers pass sizes that are already
    // rounded.
    size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    switch (color_space) {
    case TESSRA_CS_PALETTE_4BIT:
        return pixels / 2;
    case TESSRA_CS_PALETTE_1BIT:
        return pixels / 8;
    default:
        return pixels * 4;
    }
}

// --- what the camera received -------------------------------------------------------------

std::string value_of(const Entries &entries, const std::string &key) {
    // Returns the first match in sent order.
    for (const auto &[k, v] : entries) {
        if (k == key)
            return v;
    }
    // A marker instead of a failure, so a missing key shows up in the comparison of the caller
    // with a readable text.
    return "<missing>";
}

// A "CreateOverlay" dictionary with its keys in the order they are sent.
Entries create_dictionary(int stream, int z_order, const std::string &position,
                          const std::string &size, const char *swap_method, const char *reference,
                          const char *anchor, const char *format, const char *manual_sync) {
    // The result is compared as a vector, so the order of the keys is part of the expectation and
    // not just their values. The three buffers asked for here are the ones that the buffer tests
    // see come round as 0, 1, 2, 0.
    Entries e = {{"Stream", std::to_string(stream)},
                 {"ZIndex", std::to_string(z_order)},
                 {"Position", position},
                 {"Size", size},
                 {"NbrOfBuffers", "3"},
                 {"SwapMethod", swap_method},
                 {"Reference", reference},
                 {"AnchorPoint", anchor}};
    // A null format leaves the key out altogether instead of sending an empty one. That is the
    // expectation for ARGB32 and for an undefined colour space. When present, the key stands
    // between "AnchorPoint" and "ManualDmaSync".
    if (format != nullptr)
        e.emplace_back("OverlayFormat", format);
    e.emplace_back("ManualDmaSync", manual_sync);
    return e;
}

std::string get_buffer_text(const std::string &version, int service_id, bool timestamp) {
    // The runs of spaces are part of the text, since the tests compare the request character by
    // character. A synced request carries an empty "timestamp" object, and the plain one has no
    // such member.
    return "{       \"apiVersion\": \"" + version +
           "\",       \"method\": \"getBuffer\",       \"context\": \"1234\",       \"params\":  "
           "     {         \"overlayId\": " +
           std::to_string(service_id) + "         " +
           (timestamp ? ",       \"timestamp\":       {       }" : "") + "       }     }";
}

std::string timestamp_fragment(int64_t sec, int64_t usec) {
    // Starts with its own comma because it is placed after the "buffer" member. Seconds and
    // microseconds are written as two separate numbers.
    return ",       \"timestamp\":       {         \"sec\": " + std::to_string(sec) +
           ",         \"usec\": " + std::to_string(usec) + "       }";
}

std::string palette_fragment(int index, int a, int r, int g, int b, bool pixelate) {
    // Describes one changed entry, with the palette index as a quoted JSON key. For index 3 and
    // the colour kChanged the key is "3" and the values are a 255, r 1, g 2, b 3. It starts with a
    // comma for the same reason as the timestamp.
    return ",       \"palette\":       { \"" + std::to_string(index) +
           "\":{\"a\":" + std::to_string(a) + ",\"r\":" + std::to_string(r) +
           ",\"g\":" + std::to_string(g) + ",\"b\":" + std::to_string(b) +
           ",\"pixelate\":" + (pixelate ? "true" : "false") + "}}";
}

std::string submit_buffer_text(const std::string &version, int service_id, int64_t buffer,
                               const std::string &timestamp, const std::string &palette) {
    // The timestamp and palette arguments are either empty or a fragment that brings its own
    // leading comma. With both empty only the spaces around them remain, and the text is still
    // valid JSON.
    return "{       \"apiVersion\": \"" + version +
           "\",       \"method\": \"submitBuffer\",       \"context\": \"1234\",       "
           "\"params\":       {         \"overlayId\": " +
           std::to_string(service_id) + ",         \"buffer\": " + std::to_string(buffer) +
           "         " + timestamp + "         " + palette + "       }     }";
}

bool same_entry(const vc::PaletteEntry &e, int a, int r, int g, int b, bool pixelate = false) {
    // Alpha comes first here, while tessra_palette_color starts with red. The colour {1, 2, 3,
    // 255, 0} is therefore checked as 255, 1, 2, 3.
    return e.a == a && e.r == r && e.g == g && e.b == b && e.pixelate == pixelate;
}

// One pixel of a shown overlay after palette expansion, unpremultiplied ARGB.
uint32_t shown_pixel(const vc::OverlayInfo &overlay, bool swapped, int x, int y) {
    // Wraps the recorded pixels and palette for the camera's own decoder. The byte order is not
    // taken from the overlay record, so the caller has to say whether the stream swaps. With the
    // default camera that is stream 2.
    vc::OverlayImage image;
    image.width = overlay.width;
    image.height = overlay.height;
    image.format = overlay.format;
    image.swapped = swapped;
    image.pixels = overlay.pixels;
    image.palette = overlay.palette;
    return vc::overlay_pixel_argb(image, x, y);
}

uint32_t frame_pixel(cairo_surface_t *frame, int x, int y) {
    // Cairo requires a flush before the pixels of a surface are read directly, since drawing may
    // still be pending.
    cairo_surface_flush(frame);
    const unsigned char *data = cairo_image_surface_get_data(frame);
    const int stride = cairo_image_surface_get_stride(frame);
    uint32_t value = 0;
    // The row offset uses the stride, which may be larger than four times the width. Copying four
    // bytes avoids an unaligned or wrongly typed read and gives the pixel as a native 32-bit ARGB
    // word, such as 0xFFFF0000 for opaque red.
    std::memcpy(&value, data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, 4);
    return value;
}

// Lines of this process's memory map that name `what` (a memfd shows as "/memfd:<name>").
int mappings_of(const std::string &what) {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        // Counts lines, which equals the number of mappings only while separate files are mapped.
        // For several parts of one file use mapped_bytes_of.
        if (line.find(what) != std::string::npos)
            ++count;
    }
    return count;
}

// Bytes of this process's memory mapped from `what`. Mappings of one file at consecutive
// offsets that lie side by side may show as one line, so the lines alone do not count them.
int64_t mapped_bytes_of(const std::string &what) {
    std::ifstream maps("/proc/self/maps");
    int64_t bytes = 0;
    for (std::string line; std::getline(maps, line);) {
        unsigned long long start = 0, end = 0;
        // A line begins with the address range as "start-end" in hexadecimal, and both numbers
        // must be read for the line to count. The ranges are whole pages, so a 256-byte buffer
        // adds one full page to the sum.
        if (line.find(what) != std::string::npos &&
            std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2)
            bytes += static_cast<int64_t>(end - start);
    }
    return bytes;
}

// Open descriptors of this process whose target names `what`.
int descriptors_of(const std::string &what) {
    std::error_code ec;
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_error;
        // A descriptor may be closed between the listing and this read, among them the one that
        // the iterator itself uses. The error code makes such an entry count as no match instead
        // of throwing.
        std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
        if (!link_error && target.find(what) != std::string::npos)
            ++count;
    }
    return count;
}

// Runs the default main context, where the library's name watch and stream signals arrive,
// until `done` holds or the time is up.
bool wait_main_loop(const std::function<bool()> &done, int timeout_ms = 5000) {
    // Uses the monotonic clock, so a change of the system time cannot stretch or cut the wait.
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
    // The condition is tested before the deadline and before an event is handled, so a condition
    // that already holds succeeds without touching the loop. It may run many times, and some tests
    // redraw inside it on purpose.
    while (!done()) {
        if (g_get_monotonic_time() > deadline)
            return false;
        // The iteration must not block, or an idle context would hold the test past its deadline.
        // When nothing was dispatched, a sleep of one millisecond keeps the loop from using a
        // whole processor.
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return true;
}

// --- the fixture ---------------------------------------------------------------------------

class Draw : public tessra_test::VirtcamTest {
protected:
    // The log is emptied after the base class has set up, so lines written during that step do not
    // count in tests that expect an empty log.
    void SetUp() override {
        hooks() = Hooks();
        VirtcamTest::SetUp();
        tessra_test::clear_syslog();
    }

    // The order matters: the library is shut down before the base fixture ends, and the hooks are
    // replaced last, so callbacks that run during either step still find a whole record. Some
    // tests have already called tessra_cleanup() themselves, so here it must bear a second call.
    void TearDown() override {
        tessra_cleanup();
        VirtcamTest::TearDown();
        hooks() = Hooks();
    }

    // Starts the library with the plain render callback, or the synced one, and the
    // adjustment callback of the hooks.
    void start(tessra_backend backend = TESSRA_BACKEND_CAIRO, bool synced = false,
               tessra_stream_select_cb select = nullptr) {
        // The assertion at the end returns only from this helper, not from the test. Callers
        // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, which stops the test when the
        // library did not start.
        tessra_settings s;
        tessra_init_tessra_settings(&s);
        // The synced callback has a setter of its own and no place in the settings. In that case
        // render_cb keeps the value that the initialiser gave it, and the setter is called before
        // tessra_init.
        if (synced)
            tessra_set_synced_render_callback(synced_render);
        else
            s.render_cb = render;
        s.adjustment_cb = adjust;
        // With a null selector the overlays of the default camera end up on streams 0, 1 and 2.
        // Pass keep_first_stream to narrow that to stream 0.
        s.stream_select_cb = select;
        s.backend = backend;
        ErrorHolder e;
        tessra_init(&s, e.out());
        // The message is streamed only when the comparison fails, so the null error of a
        // successful start is not dereferenced. The same holds for the other checks of this form.
        ASSERT_EQ(e.error, nullptr) << e.error->message;
    }

    // Reports a failure without stopping the test and returns whatever the library gave. Valid ids
    // start at 1, and a refused creation returns -1. A size of zero or an undefined colour space
    // is not refused here but only at the redraw.
    int create(const tessra_overlay_data &data, void *user_data = nullptr) {
        ErrorHolder e;
        int id = tessra_create_overlay(&data, user_data, e.out());
        EXPECT_EQ(e.error, nullptr) << e.error->message;
        EXPECT_GE(id, 1);
        return id;
    }

    // Filters the recorded dictionaries by method and keeps their order, which is the order the
    // tests index into. Matching elements are moved out of the list, so property_calls() has to
    // hand over a copy. Tests call this repeatedly on one record and expect the same answer.
    std::vector<vc::PropertiesCall> calls_of(const std::string &method) {
        std::vector<vc::PropertiesCall> out;
        for (vc::PropertiesCall &call : camera().property_calls()) {
            if (call.method == method)
                out.push_back(std::move(call));
        }
        return out;
    }

    // Moves the matches out as well, on the same condition that submissions() returns a copy.
    std::vector<vc::Submission> submissions_on(int stream_id) {
        std::vector<vc::Submission> out;
        for (vc::Submission &s : camera().submissions()) {
            if (s.stream_id == stream_id)
                out.push_back(std::move(s));
        }
        return out;
    }

    // Copies instead of moving, because the list of renders is the shared record itself and is
    // read again later.
    std::vector<RenderCall> renders_on(int stream_id) {
        std::vector<RenderCall> out;
        for (const RenderCall &call : hooks().renders) {
            if (call.stream.stream_id == stream_id)
                out.push_back(call);
        }
        return out;
    }

    // The one service-side overlay of a stream.
    vc::OverlayInfo only_overlay(int stream_id) {
        // A wrong count is reported but does not stop the test. An empty list then gives a default
        // overlay, since front() on an empty vector is undefined.
        std::vector<vc::OverlayInfo> list = camera().overlays(stream_id);
        EXPECT_EQ(list.size(), 1u) << "on stream " << stream_id;
        return list.empty() ? vc::OverlayInfo() : list.front();
    }
};

constexpr int kStreams[] = {0, 1, 2}; // the default camera's streams that get overlays

// ============================================================================================
// The service-side overlay's properties

TEST_F(Draw, CreateOverlayDictionaryForEachKindOfOverlay) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Fills in the anchor and the z order, which overlay_data does not take as arguments.
    auto data = [](tessra_anchor anchor, tessra_pos_type type, float x, float y, int w, int h,
                   int z, tessra_color_space cs) {
        tessra_overlay_data d = overlay_data(type, x, y, w, h, cs);
        d.anchor = anchor;
        d.z_order = z;
        return d;
    };
    // The strings are what the service should receive, and a null format means that the key is
    // absent. The size shows the rounding: 40x40 in 1-bit becomes 64x64. Corner positions ignore x
    // and y, as the 9,9 of the bottom-right case shows. Source pixels lose their fraction, so
    // 100.9 and 50.2 give "100x50". A position type outside the enumeration is sent as a relative
    // 0,0.
    struct Case {
        const char *what;
        tessra_overlay_data data;
        const char *position, *size, *reference, *anchor, *format;
        int z;
    };
    const Case cases[] = {
        {"top-left corner",
         data(TESSRA_ANCHOR_TOPLEFT, TESSRA_POS_TOPLEFT, 0, 0, 64, 32, 0, TESSRA_CS_ARGB32),
         "topleft", "64x32", "channel", "topleft", nullptr, 0},
        {"top-right corner, 4-bit, centred",
         data(TESSRA_ANCHOR_CENTER, TESSRA_POS_TOPRIGHT, 0, 0, 48, 10, 3, TESSRA_CS_PALETTE_4BIT),
         "topright", "48x10", "channel", "center", "palette", 3},
        {"bottom-left corner, 1-bit",
         data(TESSRA_ANCHOR_TOPLEFT, TESSRA_POS_BOTTOMLEFT, 0, 0, 40, 40, -2,
              TESSRA_CS_PALETTE_1BIT),
         "bottomleft", "64x64", "channel", "topleft", "palette_1_bit", -2},
        {"bottom-right corner",
         data(TESSRA_ANCHOR_TOPLEFT, TESSRA_POS_BOTTOMRIGHT, 9, 9, 2, 2, 7, TESSRA_CS_ARGB32),
         "bottomright", "2x2", "channel", "topleft", nullptr, 7},
        {"relative, centred",
         data(TESSRA_ANCHOR_CENTER, TESSRA_POS_RELATIVE, 0.25f, -0.5f, 16, 16, 1, TESSRA_CS_ARGB32),
         "0.250000x-0.500000", "16x16", "channel", "center", nullptr, 1},
        {"relative at the bounds",
         data(TESSRA_ANCHOR_TOPLEFT, TESSRA_POS_RELATIVE, -1.0f, 1.0f, 8, 8, 0, TESSRA_CS_ARGB32),
         "-1.000000x1.000000", "8x8", "channel", "topleft", nullptr, 0},
        {"source pixels",
         data(TESSRA_ANCHOR_TOPLEFT, TESSRA_POS_SOURCE_PIXELS, 100.9f, 50.2f, 8, 8, 0,
              TESSRA_CS_ARGB32),
         "100x50", "8x8", "source", "topleft", nullptr, 0},
        {"unknown position type",
         data(TESSRA_ANCHOR_TOPLEFT, static_cast<tessra_pos_type>(9), 0.7f, 0.7f, 8, 8, 0,
              TESSRA_CS_ARGB32),
         "0.000000x0.000000", "8x8", "channel", "topleft", nullptr, 0},
    };
    for (const Case &c : cases)
        create(c.data);
    EXPECT_OK(redraw());

    // Streams in ascending id, overlays in ascending id within each; the ycbcr stream 3 gets
    // nothing.
    std::vector<vc::PropertiesCall> creates = calls_of("CreateOverlay");
    const size_t n = std::size(cases);
    // Three streams times eight cases. The calls come stream by stream, so case i on stream s is
    // at s * n + i, for example case 2 on stream 1 at index 10.
    ASSERT_EQ(creates.size(), 3 * n);
    for (size_t s = 0; s < 3; ++s) {
        for (size_t i = 0; i < n; ++i) {
            const Case &c = cases[i];
            SCOPED_TRACE(std::string(c.what) + " on stream " + std::to_string(s));
            // Compares the whole dictionary, so an extra key or a changed order fails as well as a
            // wrong value.
            EXPECT_EQ(creates[s * n + i].entries,
                      create_dictionary(static_cast<int>(s), c.z, c.position, c.size, "last",
                                        c.reference, c.anchor, c.format, "false"));
            EXPECT_NE(creates[s * n + i].object_path, "");
        }
        EXPECT_EQ(camera().overlays(static_cast<int>(s)).size(), n);
    }
    EXPECT_TRUE(camera().overlays(3).empty());
    EXPECT_EQ(camera().submissions().size(), 3 * n);
}

// The CPU-sync choice applies to service-side overlays made after it.
TEST_F(Draw, ManualDmaSyncFollowsTheCpuSyncChoice) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The record is not cleared in this test, so the calls of all steps pile up. Each step uses a
    // width of its own (16, 18, 22, 20), which makes the size a key for finding its calls. The
    // widths and the height 2 are even, so rounding leaves them alone.
    auto sync_of_size = [&](const std::string &size) {
        std::vector<std::string> values;
        for (const vc::PropertiesCall &call : calls_of("CreateOverlay")) {
            if (value_of(call.entries, "Size") == size)
                values.push_back(value_of(call.entries, "ManualDmaSync"));
        }
        return values;
    };
    const std::vector<std::string> all_false(3, "false"), all_true(3, "true");

    int first = create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2));
    EXPECT_OK(redraw());
    EXPECT_EQ(sync_of_size("16x2"), all_false);

    // The value sent is the opposite of the argument: FALSE gives "ManualDmaSync" "true", and TRUE
    // gives "false".
    tessra_enable_cpu_mem_sync(FALSE);
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 18, 2));
    EXPECT_OK(redraw());
    EXPECT_EQ(sync_of_size("18x2"), all_true);
    EXPECT_EQ(sync_of_size("16x2"), all_false) << "the earlier overlay is not made again";

    // A resize makes the service-side overlay anew, so the first overlay now picks up the choice
    // in force at this moment, although it was first made under the other one.
    tessra_set_overlay_size(first, 22, 2, nullptr);
    EXPECT_OK(redraw());
    EXPECT_EQ(sync_of_size("22x2"), all_true);

    tessra_enable_cpu_mem_sync(TRUE);
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 20, 2));
    EXPECT_OK(redraw());
    EXPECT_EQ(sync_of_size("20x2"), all_false);
}

// A numeric locale with a decimal comma for this process: one of the system's, or one built
// into `dir` for the test. Empty when none can be had.
std::string use_comma_locale(const std::string &dir) {
    // Having the locale is not enough, so its decimal point is checked too. A successful call
    // leaves the locale set for the whole process, and the test relies on that. A null result from
    // setlocale changes nothing.
    auto comma = [](const char *name) {
        return std::setlocale(LC_NUMERIC, name) != nullptr &&
               std::strcmp(std::localeconv()->decimal_point, ",") == 0;
    };
    // Systems spell the same encoding in two ways, so both names are tried for each language.
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        if (comma(name))
            return name;
    }
    // One of the attempts may have loaded a locale without a comma, so the numeric locale goes
    // back to "C" before building one.
    std::setlocale(LC_NUMERIC, "C");
    gchar *argv[] = {const_cast<gchar *>("localedef"),
                     const_cast<gchar *>("-i"),
                     const_cast<gchar *>("de_DE"),
                     const_cast<gchar *>("-f"),
                     const_cast<gchar *>("UTF-8"),
                     const_cast<gchar *>("-c"),
                     nullptr,
                     nullptr};
    // Held in a named string because argv stores only the pointer, which must stay valid while the
    // child is started. It fills the first of the two null slots, and the second ends the list.
    std::string target = dir + "/de_DE.UTF-8";
    argv[6] = const_cast<gchar *>(target.c_str());
    gint status = 0;
    // A false result means that the program could not be run. Its exit status is not the deciding
    // test: whether a usable locale came out is settled by the comma check below.
    if (!g_spawn_sync(nullptr, argv, nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                               G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, nullptr, nullptr, &status, nullptr))
        return "";
    // Has to be set before the next setlocale, which then looks for the locale in this directory.
    g_setenv("LOCPATH", dir.c_str(), TRUE);
    if (comma("de_DE.UTF-8"))
        return "de_DE.UTF-8";
    std::setlocale(LC_NUMERIC, "C");
    return "";
}

// Formatting with "%f" follows the numeric locale, so under a decimal comma 0.25 would come out as
// "0,250000". The position sent to the service has to keep the point, both when an overlay is made
// and when it is moved.
TEST_F(Draw, RelativePositionIsWrittenWithAPointInEveryLocale) {
    ASSERT_NO_FATAL_FAILURE(start());
    gchar *dir = g_dir_make_tmp("draw-locale-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string locale = use_comma_locale(dir);
    // The locale, the environment variable and the directory outlive a test body unless they are
    // undone. Doing it in a destructor covers the skip and the fatal assertions, which leave the
    // function early.
    struct Restore {
        std::string dir;
        ~Restore() {
            std::setlocale(LC_NUMERIC, "C");
            g_unsetenv("LOCPATH");
            // The overload with an error code does not throw when a file cannot be removed, which
            // matters inside a destructor.
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } restore{dir};
    // Can be freed here because the guard above holds its own copy of the path.
    g_free(dir);
    if (locale.empty())
        GTEST_SKIP() << "No locale with a decimal comma can be had here";
    // A check of the test itself: if the comma were not in force in this process, the expectations
    // below would hold even for a locale-dependent format.
    char printed[32];
    std::snprintf(printed, sizeof printed, "%f", 0.25);
    ASSERT_STREQ(printed, "0,250000") << "the application's locale is in force";

    int id = create(overlay_data(TESSRA_POS_RELATIVE, 0.25f, -0.5f, 16, 16));
    EXPECT_OK(redraw());
    for (const vc::PropertiesCall &call : calls_of("CreateOverlay"))
        EXPECT_EQ(value_of(call.entries, "Position"), "0.250000x-0.500000");
    tessra_set_overlay_position(id, TESSRA_POS_RELATIVE, -0.75f, 1.0f, nullptr);
    EXPECT_OK(redraw());
    // One call per stream. The record was not cleared, but creating an overlay makes no
    // "SetProperties" call, so only the move is found here.
    std::vector<vc::PropertiesCall> moves = calls_of("SetProperties");
    ASSERT_EQ(moves.size(), 3u);
    for (const vc::PropertiesCall &call : moves)
        EXPECT_EQ(value_of(call.entries, "Position"), "-0.750000x1.000000");
}

// ============================================================================================
// Moving, resizing and redrawing without change

TEST_F(Draw, MoveUpdatesInPlaceResizeRecreates) {
    ASSERT_NO_FATAL_FAILURE(start());
    tessra_overlay_data d = overlay_data(TESSRA_POS_RELATIVE, 0.0f, 0.0f, 32, 32);
    d.anchor = TESSRA_ANCHOR_CENTER;
    d.z_order = 5;
    int id = create(d);
    EXPECT_OK(redraw());
    // The object path identifies the service-side overlay. Comparing with these later tells an
    // update in place from a removal and a new creation.
    std::map<int, vc::OverlayInfo> before;
    for (int s : kStreams)
        before[s] = only_overlay(s);

    // A move: one SetProperties per stream with the position and the anchor; the z order did
    // not change (nothing in the interface changes it after creation), so no "ZIndex".
    struct Move {
        tessra_pos_type type;
        float x, y;
        const char *position;
    } moves[] = {
        {TESSRA_POS_RELATIVE, 0.5f, -0.25f, "0.500000x-0.250000"},
        {TESSRA_POS_TOPLEFT, 0.0f, 0.0f, "topleft"},
        {TESSRA_POS_BOTTOMRIGHT, 0.0f, 0.0f, "bottomright"},
    };
    // The record is cleared for every move, so each count of three belongs to one move on the
    // three streams. The anchor is expected again although it did not change.
    for (const Move &m : moves) {
        SCOPED_TRACE(m.position);
        camera().clear_record();
        ErrorHolder e;
        tessra_set_overlay_position(id, m.type, m.x, m.y, e.out());
        ASSERT_EQ(e.error, nullptr);
        EXPECT_OK(redraw());
        std::vector<vc::PropertiesCall> sets = calls_of("SetProperties");
        ASSERT_EQ(sets.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(sets[i].object_path, before[kStreams[i]].object_path);
            EXPECT_EQ(sets[i].entries,
                      (Entries{{"Position", m.position}, {"AnchorPoint", "center"}}));
        }
        EXPECT_TRUE(camera().dbus_calls("CreateOverlay").empty());
        EXPECT_TRUE(camera().dbus_calls("RemoveOverlay").empty());
        EXPECT_EQ(camera().submissions().size(), 3u);
    }
    // Nothing changed: not one D-Bus call, and only buffers on the command channel.
    camera().clear_record();
    EXPECT_OK(redraw());
    EXPECT_TRUE(camera().dbus_calls().empty());
    std::vector<vc::Event> requests = camera().requests();
    // Two requests per stream, getBuffer and then submitBuffer, with one stream finished before
    // the next starts. Stream i is therefore at 2 * i and 2 * i + 1.
    ASSERT_EQ(requests.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        const int service_id = before[kStreams[i]].overlay_id;
        EXPECT_EQ(requests[2 * i].text, get_buffer_text("1.2", service_id, false));
        EXPECT_EQ(requests[2 * i + 1].text,
                  submit_buffer_text("1.2", service_id, camera().submissions()[i].buffer, "", ""));
    }

    // A resize: the old service-side overlay goes and a new one of the new size comes, on
    // every stream in turn.
    camera().clear_record();
    tessra_set_overlay_size(id, 16, 8, nullptr);
    EXPECT_OK(redraw());
    // Other D-Bus members are filtered out, so the comparison covers just the order of the three
    // calls that matter.
    std::vector<std::string> order;
    for (const vc::Event &call : camera().dbus_calls()) {
        if (call.member == "RemoveOverlay" || call.member == "CreateOverlay" ||
            call.member == "SetProperties")
            order.push_back(call.member);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"RemoveOverlay", "CreateOverlay", "RemoveOverlay",
                                               "CreateOverlay", "RemoveOverlay", "CreateOverlay"}));
    std::vector<vc::Event> removes = camera().dbus_calls("RemoveOverlay");
    ASSERT_EQ(removes.size(), 3u);
    std::vector<vc::PropertiesCall> creates = calls_of("CreateOverlay");
    ASSERT_EQ(creates.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const int s = kStreams[i];
        // The path is searched together with its quotes, so a path that is only the beginning of
        // another does not match.
        EXPECT_NE(removes[i].parameters.find("'" + before[s].object_path + "'"), std::string::npos)
            << removes[i].parameters;
        EXPECT_EQ(value_of(creates[i].entries, "Size"), "16x8");
        // The new overlay keeps the position of the last move, which shows that the resize does
        // not fall back to the position given at creation.
        EXPECT_EQ(value_of(creates[i].entries, "Position"), "bottomright");
        vc::OverlayInfo now = only_overlay(s);
        EXPECT_NE(now.object_path, before[s].object_path);
        EXPECT_EQ(now.width, 16);
        EXPECT_EQ(now.height, 8);
        EXPECT_TRUE(now.shown);
    }
}

// The service takes a relative position between -1 and 1, so 1.5 is sent as 1.000000 and -3 as
// -1.000000. The clamping touches only what is sent.
TEST_F(Draw, AdjustedRelativePositionIsClampedWhenSent) {
    ASSERT_NO_FATAL_FAILURE(start());
    hooks().adjust = [](int, const tessra_stream_info &, tessra_pos_type *, float *x, float *y,
                        int *, int *) {
        *x = 1.5f;
        *y = -3.0f;
    };
    create(overlay_data(TESSRA_POS_RELATIVE, 0.0f, 0.0f, 16, 16));
    EXPECT_OK(redraw());
    std::vector<vc::PropertiesCall> creates = calls_of("CreateOverlay");
    ASSERT_EQ(creates.size(), 3u);
    for (const vc::PropertiesCall &call : creates)
        EXPECT_EQ(value_of(call.entries, "Position"), "1.000000x-1.000000");
    // The render callback sees the adjusted values as they are.
    ASSERT_EQ(hooks().renders.size(), 3u);
    for (const RenderCall &call : hooks().renders) {
        EXPECT_EQ(call.x, 1.5f);
        EXPECT_EQ(call.y, -3.0f);
    }
    // The same adjustment again is no move.
    camera().clear_record();
    // The hook runs again and writes the same values. An update would show here if the clamped
    // value sent were compared with the unclamped one asked for.
    EXPECT_OK(redraw());
    EXPECT_TRUE(camera().dbus_calls().empty());
}

// A move between channel and source coordinates changes what the position is measured in.
TEST_F(Draw, MoveBetweenChannelAndSourceCoordinatesPlacesTheOverlay) {
    ASSERT_NO_FATAL_FAILURE(start(TESSRA_BACKEND_CAIRO, false, keep_first_stream));
    int channel = create(overlay_data(TESSRA_POS_RELATIVE, -1.0f, -1.0f, 32, 32));
    int source = create(overlay_data(TESSRA_POS_SOURCE_PIXELS, 100.0f, 900.0f, 32, 32));
    const uint32_t red = 0xFFFF0000u, green = 0xFF00FF00u;
    // Captures the id by value. The two colours tell the overlays apart in the composed frame.
    hooks().draw = [channel](void *context, const RenderCall &call) {
        auto *cr = static_cast<cairo_t *>(context);
        if (call.overlay_id == channel)
            cairo_set_source_rgb(cr, 1, 0, 0);
        else
            cairo_set_source_rgb(cr, 0, 1, 0);
        cairo_paint(cr);
    };
    EXPECT_OK(redraw());
    vc::SurfacePtr frame = frames().compose(0);
    // The relative position -1,-1 is the top-left corner, so the 32x32 overlay covers 0 to 31 both
    // ways and this pixel is its lower left one.
    EXPECT_EQ(frame_pixel(frame.get(), 0, 31), red);
    EXPECT_EQ(frame_pixel(frame.get(), 100, 900), green);

    // Stream 0 shows the whole source (1920x1080): source pixels are stream pixels.
    tessra_set_overlay_position(channel, TESSRA_POS_SOURCE_PIXELS, 640.0f, 360.0f, nullptr);
    tessra_set_overlay_position(source, TESSRA_POS_RELATIVE, 0.5f, 0.5f, nullptr);
    EXPECT_OK(redraw());
    frame = frames().compose(0);
    EXPECT_EQ(frame_pixel(frame.get(), 640, 360), red) << "at source pixel 640,360";
    // The far corner: 640 + 31 and 360 + 31. Checking both ends also shows that the size was kept.
    EXPECT_EQ(frame_pixel(frame.get(), 671, 391), red);
    // A relative value v maps to (v + 1) / 2 of the stream, so 0.5 gives 0.75 * 1920 = 1440 and
    // 0.75 * 1080 = 810. The pixel checked next is the last one of the overlay, 31 further each
    // way.
    EXPECT_EQ(frame_pixel(frame.get(), 1440, 810), green) << "at three quarters of the stream";
    EXPECT_EQ(frame_pixel(frame.get(), 1471, 841), green);
}

// ============================================================================================
// Sizes: rounding, scaling and refusal

TEST_F(Draw, SizesAreRoundedUpByColourSpace) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The rules behind the table: 1-bit rounds both sides up to a multiple of 32, 4-bit rounds the
    // width up to a multiple of 8 and the height to an even number, and ARGB32 rounds both to even
    // numbers. So 31x3 in 4-bit becomes 32x4, while 8x2 already fits and stays.
    struct Case {
        int width, height;
        tessra_color_space cs;
        int rounded_width, rounded_height;
    } cases[] = {
        {33, 1, TESSRA_CS_PALETTE_1BIT, 64, 32}, {64, 33, TESSRA_CS_PALETTE_1BIT, 64, 64},
        {31, 3, TESSRA_CS_PALETTE_4BIT, 32, 4},  {8, 2, TESSRA_CS_PALETTE_4BIT, 8, 2},
        {3, 3, TESSRA_CS_ARGB32, 4, 4},          {1, 1, TESSRA_CS_ARGB32, 2, 2},
    };
    std::map<int, const Case *> by_id;
    for (const Case &c : cases)
        by_id[create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, c.width, c.height, c.cs))] = &c;
    EXPECT_OK(redraw());

    std::vector<vc::PropertiesCall> creates = calls_of("CreateOverlay");
    ASSERT_EQ(creates.size(), 3 * std::size(cases));
    for (size_t i = 0; i < creates.size(); ++i) {
        // The calls repeat the list of cases once per stream, so the remainder gives the case.
        const Case &c = cases[i % std::size(cases)];
        EXPECT_EQ(value_of(creates[i].entries, "Size"),
                  std::to_string(c.rounded_width) + "x" + std::to_string(c.rounded_height))
            << c.width << "x" << c.height;
    }
    ASSERT_EQ(hooks().renders.size(), 3 * std::size(cases));
    for (const RenderCall &call : hooks().renders) {
        // Looked up by the overlay id, so this part does not depend on the drawing order. An id
        // that was not created makes at() throw and fails the test.
        const Case &c = *by_id.at(call.overlay_id);
        EXPECT_EQ(call.width, c.rounded_width) << c.width << "x" << c.height;
        EXPECT_EQ(call.height, c.rounded_height) << c.width << "x" << c.height;
    }
}

// Camera 1 at 800x600 with a 400x300 and a 400x400 stream.
class ScaledDraw : public Draw {
protected:
    // Against the 800x600 source, the wide stream gives 400/800 and 300/600, both 0.5. The square
    // one gives 0.5 and 400/600, which tells the larger factor from the smaller one.
    vc::Config camera_config() const override {
        vc::Config config;
        config.cameras = {{1, "800x600"}};
        vc::StreamConfig wide{10, "1", 400, 300, 0, "h264", 0, false};
        vc::StreamConfig square{11, "1", 400, 400, 0, "h264", 0, false};
        config.streams = {wide, square};
        return config;
    }
};

TEST_F(ScaledDraw, ScalingUsesTheLargerFactorOfTheStream) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        // Scaling comes first, with the fraction dropped, and rounding after it. With the factor
        // 2/3, 256 gives 170.67 and then 170. That is even, so ARGB32 keeps 170x170. In 4-bit the
        // width goes up to 176, and in 1-bit both sides go up to 192. With 0.5 the result 128 fits
        // all three formats.
        tessra_color_space cs;
        const char *on_wide, *on_square; // 400x300: factor 0.5; 400x400: factor 400/600
    } cases[] = {
        {TESSRA_CS_ARGB32, "128x128", "170x170"},
        {TESSRA_CS_PALETTE_4BIT, "128x128", "176x170"},
        {TESSRA_CS_PALETTE_1BIT, "128x128", "192x192"},
    };
    for (const Case &c : cases)
        create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 256, 256, c.cs, TRUE));
    EXPECT_OK(redraw());
    std::vector<vc::PropertiesCall> creates = calls_of("CreateOverlay");
    ASSERT_EQ(creates.size(), 6u);
    ASSERT_EQ(hooks().renders.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(value_of(creates[i].entries, "Size"), cases[i].on_wide);
        EXPECT_EQ(value_of(creates[3 + i].entries, "Size"), cases[i].on_square);
        // Checks the same case on both streams: i is its render on the wide stream and 3 + i the
        // one on the square stream.
        for (size_t k : {i, 3 + i}) {
            const RenderCall &call = hooks().renders[k];
            EXPECT_EQ(std::to_string(call.width) + "x" + std::to_string(call.height),
                      k < 3 ? cases[i].on_wide : cases[i].on_square);
        }
    }
}

// Camera 2 answers a width of 0 (an infinite factor), camera 3 "0x0" for a 0x0 stream (NaN).
class UnscalableDraw : public Draw {
protected:
    // Streams 0, 1 and 2 belong to cameras 1, 2 and 3 in turn, so stream 0 is the only one with a
    // usable scale.
    vc::Config camera_config() const override {
        vc::Config config;
        config.cameras = {{1, "1920x1080"}, {2, "0x600"}, {3, "0x0"}};
        config.streams = {{0, "1", 1920, 1080, 0, "h264", 0, false},
                          {1, "2", 400, 300, 0, "h264", 0, false},
                          {2, "3", 0, 0, 0, "h264", 0, false}};
        return config;
    }
};

TEST_F(UnscalableDraw, SizesThatCannotBeRepresentedAreRefused) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The one scalable overlay of the test. It fits stream 0 at a factor of 1 and has no finite
    // factor on the other two. The next two overlays are not scaled and are too large on any
    // stream.
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 64, 64, TESSRA_CS_ARGB32, TRUE));
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 70000, 70000));  // more than 2^32 pixels
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, G_MAXINT32, 2)); // no even width above it
    Outcome o = redraw();
    ASSERT_TRUE(o.failed);
    EXPECT_EQ(o.domain, g_quark_from_static_string("Tessra-Error"));
    EXPECT_EQ(o.code, TESSRA_ERROR_OVERLAY_SIZE);
    // Every pair but the scalable one on stream 0 is refused with the size error.
    gchar **parts = g_strsplit(o.message.c_str(), "; ", -1);
    // Three overlays on three streams make nine pairs, of which one is drawn, so eight errors are
    // joined. Only their prefix is compared, which leaves the printed numbers of the unusable
    // sizes open.
    EXPECT_EQ(g_strv_length(parts), 8u) << o.message;
    for (gchar **p = parts; *p != nullptr; ++p)
        EXPECT_TRUE(g_str_has_prefix(*p, "Invalid overlay size: ")) << *p;
    g_strfreev(parts);

    std::vector<vc::PropertiesCall> creates = calls_of("CreateOverlay");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(value_of(creates[0].entries, "Stream"), "0");
    EXPECT_EQ(value_of(creates[0].entries, "Size"), "64x64");
    EXPECT_EQ(hooks().renders.size(), 1u);
}

TEST_F(Draw, ZeroWidthFailsOnlyItsOwnPair) {
    ASSERT_NO_FATAL_FAILURE(start());
    int a = create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 16));
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 0, 48));
    int c = create(overlay_data(TESSRA_POS_TOPRIGHT, 0, 0, 16, 16));
    // The adjustment makes `a` empty on stream 2 only.
    hooks().adjust = [a](int id, const tessra_stream_info &stream, tessra_pos_type *, float *,
                         float *, int *width, int *) {
        // The width is changed for one stream only, so the same overlay must succeed on streams 0
        // and 1 and fail on stream 2.
        if (id == a && stream.stream_id == 2)
            *width = 0;
    };
    // In drawing order: b on 0, b on 1, a on 2, b on 2; the newest first.
    EXPECT_OUTCOME(redraw(), TESSRA_ERROR_OVERLAY_SIZE,
                   "Invalid overlay size: 0x48; Invalid overlay size: 0x16; "
                   "Invalid overlay size: 0x48; Invalid overlay size: 0x48");
    // A multiset, so a pair drawn twice would show up as a difference. Of nine pairs, b fails on
    // three streams and a on one, which leaves five.
    std::multiset<std::pair<int, int>> drawn; // (stream, overlay)
    for (const RenderCall &call : hooks().renders)
        drawn.insert({call.stream.stream_id, call.overlay_id});
    EXPECT_EQ(drawn, (std::multiset<std::pair<int, int>>{{0, a}, {0, c}, {1, a}, {1, c}, {2, c}}));
    EXPECT_EQ(camera().submissions().size(), 5u);
    // The overlays a and c. Pairs refused for their size leave no service-side overlay behind, so
    // stream 2 has only c.
    EXPECT_EQ(camera().overlays(0).size(), 2u);
    EXPECT_EQ(camera().overlays(2).size(), 1u);
}

// The code is that of the first failure, the size, while the message puts the newest failure
// first. The two therefore describe different overlays here.
TEST_F(Draw, TwoFailuresOnOneStreamGiveOneError) {
    ASSERT_NO_FATAL_FAILURE(start(TESSRA_BACKEND_CAIRO, false, keep_first_stream));
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 0, 8));
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 3, 3, TESSRA_CS_UNDEFINED));
    EXPECT_OUTCOME(redraw(), TESSRA_ERROR_OVERLAY_SIZE,
                   "Undefined colorspace; Invalid overlay size: 0x8");
    // The overlay of undefined colour space is still drawn, unrounded and without a format.
    std::vector<vc::PropertiesCall> creates = calls_of("CreateOverlay");
    // One call, because the overlay of zero width is refused before anything is asked of the
    // service.
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].entries, create_dictionary(0, 0, "topleft", "3x3", "last", "channel",
                                                    "topleft", nullptr, "false"));
    EXPECT_EQ(camera().submissions().size(), 1u);

    // Alone, it fails with its own code.
    camera().clear_record();
    // The first overlay has id 1, since ids start there. With it gone, the undefined colour space
    // is the only failure left and decides the code.
    tessra_destroy_overlay(1, nullptr);
    EXPECT_OUTCOME(redraw(), TESSRA_ERROR_INVALID_ARGUMENT, "Undefined colorspace");
}

// ============================================================================================
// Buffers

TEST_F(Draw, BufferHandlesAreMappedOnceAndReused) {
    ASSERT_NO_FATAL_FAILURE(start(TESSRA_BACKEND_OPEN, false, keep_first_stream));
    ASSERT_EQ(mappings_of("memfd:virtcam-buffer"), 0);
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 4));
    std::vector<unsigned char> seen;
    // The open backend hands over the buffer memory itself, so the hook can read what is there
    // before writing. The list has grown by then, so the first render writes 0xA1, the second 0xA2
    // and the third 0xA3.
    hooks().draw = [&seen](void *context, const RenderCall &) {
        auto *bytes = static_cast<unsigned char *>(context);
        seen.push_back(bytes[0]);
        bytes[0] = static_cast<unsigned char>(0xA0 + seen.size());
    };
    for (int i = 0; i < 4; ++i)
        EXPECT_OK(redraw());

    std::vector<int64_t> handles;
    for (const vc::Submission &s : camera().submissions())
        handles.push_back(s.buffer);
    // The fourth submission uses buffer 0 again, which makes it the first chance to see a mapping
    // being reused.
    EXPECT_EQ(handles, (std::vector<int64_t>{0, 1, 2, 0}));
    ASSERT_EQ(hooks().renders.size(), 4u);
    const auto &r = hooks().renders;
    EXPECT_NE(r[0].context, r[1].context);
    EXPECT_NE(r[1].context, r[2].context);
    EXPECT_NE(r[0].context, r[2].context);
    EXPECT_EQ(r[3].context, r[0].context);
    // The fourth render finds what the first one wrote: the same memory.
    EXPECT_EQ(seen, (std::vector<unsigned char>{0, 0, 0, 0xA1}));
    // Three mappings after four redraws: the returning buffer was not mapped a second time.
    EXPECT_EQ(mappings_of("memfd:virtcam-buffer"), 3);
    // Only the camera's own three stay open (its copies of sent ones close just after the
    // reply); the library kept none.
    EXPECT_TRUE(camera().wait_until([] { return descriptors_of("memfd:virtcam-buffer") == 3; }))
        << descriptors_of("memfd:virtcam-buffer");

    // Called here and not left to the fixture, so that the test can look at the mappings
    // afterwards.
    tessra_cleanup();
    EXPECT_EQ(mappings_of("memfd:virtcam-buffer"), 0);
}

class DeviceDraw : public Draw {
protected:
    // Offering no version above 1.1 puts the virtual camera in device mode, where buffers are
    // offsets into one shared device instead of a descriptor each. The requests then carry version
    // 1.1 and not 1.2.
    vc::Config camera_config() const override {
        vc::Config config;
        config.versions = {"1.0", "1.1"};
        return config;
    }
};

TEST_F(DeviceDraw, BuffersAreOffsetsInTheCameraDevice) {
    ASSERT_TRUE(camera().device_mode());
    ASSERT_NO_FATAL_FAILURE(start(TESSRA_BACKEND_CAIRO, false, keep_first_stream));
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 4));
    hooks().draw = [](void *context, const RenderCall &) {
        auto *cr = static_cast<cairo_t *>(context);
        cairo_set_source_rgba(cr, 1, 0, 0, 1);
        cairo_paint(cr);
    };
    for (int i = 0; i < 4; ++i)
        EXPECT_OK(redraw());

    // The device is opened once and serves all four redraws.
    EXPECT_EQ(camera().dbus_calls("OpenCameraDevice").size(), 1u);
    const int64_t page = sysconf(_SC_PAGESIZE);
    std::vector<int64_t> handles;
    for (const vc::Submission &s : camera().submissions()) {
        handles.push_back(s.buffer);
        ASSERT_EQ(s.bytes.size(), 256u);
        // Walks over the 16 * 4 pixels of four bytes each. Opaque red is stored as blue, green,
        // red, alpha, hence 0, 0, 255, 255.
        for (size_t i = 0; i < s.bytes.size(); i += 4) {
            ASSERT_EQ(std::vector<uint8_t>(s.bytes.begin() + i, s.bytes.begin() + i + 4),
                      (std::vector<uint8_t>{0, 0, 255, 255}))
                << "pixel " << i / 4;
        }
        EXPECT_NE(s.request.find("\"apiVersion\": \"1.1\""), std::string::npos) << s.request;
    }
    // Here a handle is a byte offset. Each of the three buffers starts on a page boundary although
    // it holds just 256 bytes, and the fourth redraw returns to offset 0.
    EXPECT_EQ(handles, (std::vector<int64_t>{0, page, 2 * page, 0}));
    // Measured in bytes because the three neighbouring mappings of one device may appear as a
    // single line.
    EXPECT_EQ(mapped_bytes_of("memfd:virtcam-device"), 3 * page);
    EXPECT_EQ(mappings_of("memfd:virtcam-buffer"), 0);
    // The last pixel of the 16x4 overlay in the top-left corner.
    EXPECT_EQ(frame_pixel(frames().compose(0).get(), 15, 3), 0xFFFF0000u);
}

TEST_F(Draw, ShortDescriptorIsRefusedAndNothingIsMapped) {
    ASSERT_NO_FATAL_FAILURE(start(TESSRA_BACKEND_OPEN, false, keep_first_stream));
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 4));
    // The application writes the whole buffer: a mapping past the descriptor's end would
    // fault here.
    hooks().draw = [](void *context, const RenderCall &call) {
        std::memset(context, 0xAB, buffer_bytes(TESSRA_CS_ARGB32, call.width, call.height));
    };
    // The first getBuffer answers with a descriptor that is too short. A 16x4 ARGB32 overlay needs
    // 256 bytes, and the message says that the descriptor holds 128. The size has to be checked
    // before mapping, since touching a page past the end of the file would raise SIGBUS.
    camera().fail_command("getBuffer", 1,
                          vc::CommandFailure::of(vc::CommandFailure::Kind::ShortMemfd));
    EXPECT_OUTCOME(redraw(), TESSRA_ERROR_GRAPHICS,
                   "Failed to mmap the overlay buffer: the buffer holds 128 bytes of 256");
    EXPECT_TRUE(hooks().renders.empty());
    EXPECT_TRUE(camera().submissions().empty());
    EXPECT_EQ(mappings_of("memfd:virtcam-short"), 0);
    // The camera closes its own copy of a sent descriptor just after the reply.
    EXPECT_TRUE(camera().wait_until([] { return descriptors_of("memfd:virtcam-short") == 0; }))
        << "the library kept the refused descriptor";

    // The next buffer is whole and is drawn.
    EXPECT_OK(redraw());
    // The record was not cleared, so this one submission also shows that the refused attempt sent
    // none.
    ASSERT_EQ(camera().submissions().size(), 1u);
    EXPECT_EQ(camera().submissions()[0].bytes, std::vector<uint8_t>(256, 0xAB));
}

TEST_F(Draw, NoBufferNowSkipsThePairSilently) {
    ASSERT_NO_FATAL_FAILURE(start());
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 4));
    // A first pass makes the service-side overlays. Without it the loop could not expect that no
    // "CreateOverlay" call follows.
    EXPECT_OK(redraw());
    for (int code : {1006, 1007}) {
        SCOPED_TRACE(code);
        camera().clear_record();
        hooks().renders.clear();
        // The failure applies to the next getBuffer only, and stream 0 is served first, so it hits
        // that stream. Both codes in the loop mean that no buffer is free for now, and the redraw
        // as a whole counts as a success.
        camera().fail_command("getBuffer", 1,
                              vc::CommandFailure::error(code, "No buffer available"));
        EXPECT_OK(redraw());
        EXPECT_TRUE(renders_on(0).empty());
        EXPECT_TRUE(submissions_on(0).empty());
        EXPECT_EQ(submissions_on(1).size(), 1u);
        EXPECT_EQ(submissions_on(2).size(), 1u);
        // Tried again at the next redraw, in the same service-side overlay.
        EXPECT_OK(redraw());
        EXPECT_EQ(submissions_on(0).size(), 1u);
        EXPECT_TRUE(camera().dbus_calls("CreateOverlay").empty());
    }
    // A pair that is skipped leaves no line in the log, for either code.
    EXPECT_TRUE(tessra_test::syslog_lines().empty());
}

// ============================================================================================
// Pixels

TEST_F(Draw, CairoArgbArrivesInEachStreamsByteOrder) {
    ASSERT_NO_FATAL_FAILURE(start());
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 8));
    hooks().draw = [](void *context, const RenderCall &) {
        auto *cr = static_cast<cairo_t *>(context);
        // The three channels differ, so a wrong byte order cannot go unnoticed. Full alpha keeps
        // premultiplication from changing them.
        cairo_set_source_rgba(cr, 0x10 / 255.0, 0x20 / 255.0, 0x30 / 255.0, 1.0);
        cairo_rectangle(cr, 0, 0, 8, 8); // the left half
        cairo_fill(cr);
    };
    EXPECT_OK(redraw());
    for (int s : kStreams) {
        SCOPED_TRACE(s);
        const bool swapped = s == 2; // "Q7ARGBSwap"
        vc::OverlayInfo shown = only_overlay(s);
        ASSERT_EQ(shown.pixels.size(), 16u * 8u * 4u);
        // The two orders are exact reverses. Streams 0 and 1 receive blue, green, red, alpha, and
        // stream 2 receives alpha, red, green, blue.
        const std::vector<uint8_t> colour = swapped ? std::vector<uint8_t>{0xFF, 0x10, 0x20, 0x30}
                                                    : std::vector<uint8_t>{0x30, 0x20, 0x10, 0xFF};
        for (int p = 0; p < 16 * 8; ++p) {
            std::vector<uint8_t> pixel(shown.pixels.begin() + 4 * p,
                                       shown.pixels.begin() + 4 * p + 4);
            // A row has 16 pixels, so p % 16 is the column. Columns 8 to 15 were not painted and
            // must be zero.
            ASSERT_EQ(pixel, (p % 16 < 8 ? colour : std::vector<uint8_t>(4, 0))) << "pixel " << p;
        }
        vc::SurfacePtr frame = frames().compose(s);
        // The last painted pixel, at the lower right of the left half. The composed frame shows
        // the same colour on every stream, whatever the byte order of the buffer.
        EXPECT_EQ(frame_pixel(frame.get(), 7, 7), 0xFF102030u);
    }
}

TEST_F(Draw, CairoPaletteIndicesArriveInEachStreamsBitOrder) {
    ASSERT_NO_FATAL_FAILURE(start());
    int four = create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2, TESSRA_CS_PALETTE_4BIT));
    create(overlay_data(TESSRA_POS_TOPRIGHT, 0, 0, 32, 32, TESSRA_CS_PALETTE_1BIT));
    hooks().draw = [four](void *context, const RenderCall &call) {
        auto *cr = static_cast<cairo_t *>(context);
        if (call.overlay_id == four) {
            // A byte holds two indices: 1 for the first pixel, 2 for the second.
            cairo_set_source_rgba(cr, 0, 0, 0, 0x21 / 255.0);
            cairo_paint(cr);
        } else {
            cairo_set_source_rgba(cr, 0, 0, 0, 1);
            cairo_rectangle(cr, 0, 0, 1, 32); // index 1 in the first column
            cairo_fill(cr);
        }
    };
    EXPECT_OK(redraw());
    const uint32_t black = 0xFF000000u, white = 0xFFFFFFFFu; // entries 1 and 2
    for (int s : kStreams) {
        SCOPED_TRACE(s);
        const bool swapped = s == 2;
        std::vector<vc::OverlayInfo> shown = camera().overlays(s);
        ASSERT_EQ(shown.size(), 2u);
        const vc::OverlayInfo &nibbles = shown[0];
        ASSERT_EQ(nibbles.format, vc::PixelFormat::Palette4);
        // 16x2 pixels at two per byte make 16 bytes. The swapping stream gets the two halves of
        // each byte exchanged, so 0x21 arrives as 0x12.
        EXPECT_EQ(nibbles.pixels, std::vector<uint8_t>(16, swapped ? 0x12 : 0x21));
        for (int y = 0; y < 2; ++y) {
            // Even columns hold index 1 and odd ones index 2, on both kinds of stream, because the
            // decoder is told about the swap.
            for (int x = 0; x < 16; ++x)
                ASSERT_EQ(shown_pixel(nibbles, swapped, x, y), x % 2 == 0 ? black : white) << x;
        }
        const vc::OverlayInfo &bits = shown[1];
        ASSERT_EQ(bits.format, vc::PixelFormat::Palette1);
        ASSERT_EQ(bits.pixels.size(), 128u);
        // A row of 32 pixels takes four bytes, so i % 4 == 0 picks the first byte of a row. Its
        // first pixel is the lowest bit on streams 0 and 1 and the highest bit on stream 2.
        for (size_t i = 0; i < bits.pixels.size(); ++i)
            ASSERT_EQ(bits.pixels[i], i % 4 == 0 ? (swapped ? 0x80 : 0x01) : 0x00) << "byte " << i;
        for (int y = 0; y < 32; ++y) {
            ASSERT_EQ(shown_pixel(bits, swapped, 0, y), black);
            // The second column kept index 0, which expands to a fully transparent pixel.
            ASSERT_EQ(shown_pixel(bits, swapped, 1, y), 0u);
        }
    }
}

TEST_F(Draw, OpenBackendBufferArrivesAsWrittenOrSwapped) {
    ASSERT_NO_FATAL_FAILURE(start(TESSRA_BACKEND_OPEN));
    const tessra_color_space spaces[] = {TESSRA_CS_ARGB32, TESSRA_CS_PALETTE_4BIT,
                                         TESSRA_CS_PALETTE_1BIT};
    // The render callback is not told the colour space, so it travels as user data. The hook needs
    // it to know how many bytes the buffer has.
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2, spaces[0]), as_user_data(spaces[0]));
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2, spaces[1]), as_user_data(spaces[1]));
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 32, 32, spaces[2]), as_user_data(spaces[2]));
    auto pattern = [](size_t size) {
        std::vector<uint8_t> bytes(size);
        // Byte 0 is a single low bit, whose place after swapping is easy to name. The others vary
        // with their position, for example 48 for byte 1, so bytes that change places are noticed.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = i == 0 ? 0x01 : static_cast<uint8_t>(i * 37 + 11);
        return bytes;
    };
    hooks().draw = [&pattern](void *context, const RenderCall &call) {
        auto cs = static_cast<tessra_color_space>(from_user_data(call.user_data));
        std::vector<uint8_t> bytes = pattern(buffer_bytes(cs, call.width, call.height));
        std::memcpy(context, bytes.data(), bytes.size());
    };
    EXPECT_OK(redraw());
    std::vector<vc::OverlayInfo> plain = camera().overlays(0);
    std::vector<vc::OverlayInfo> swapped = camera().overlays(2);
    ASSERT_EQ(plain.size(), 3u);
    ASSERT_EQ(swapped.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(plain[k].pixels, pattern(plain[k].pixels.size()));
        // Streams 0 and 1 share a byte order, so both receive the bytes just as they were written.
        EXPECT_EQ(camera().overlays(1)[k].pixels, plain[k].pixels);
        ASSERT_EQ(swapped[k].pixels.size(), plain[k].pixels.size());
        // Guards the comparison below: if the swapping stream had received the same bytes, the
        // swap would not have been tested.
        EXPECT_NE(swapped[k].pixels, plain[k].pixels);
        // What the application wrote is what the swapping stream shows.
        for (int y = 0; y < plain[k].height; ++y) {
            for (int x = 0; x < plain[k].width; ++x)
                ASSERT_EQ(shown_pixel(swapped[k], true, x, y), shown_pixel(plain[k], false, x, y))
                    << x << "," << y;
        }
    }
    // The byte 0x01: the last byte of its word for ARGB32, 0x10 for 4-bit, 0x80 for 1-bit.
    EXPECT_EQ(swapped[0].pixels[3], 0x01);
    EXPECT_EQ(swapped[1].pixels[0], 0x10);
    EXPECT_EQ(swapped[2].pixels[0], 0x80);
}

TEST_F(Draw, ComposedFrameShowsEachOverlayWhereItsPositionSays) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The frames before any overlay exists. They serve as the background to compare with around
    // the overlays.
    std::map<int, vc::SurfacePtr> empty;
    for (int s : kStreams)
        empty[s] = frames().compose(s);
    int corner = create(overlay_data(TESSRA_POS_BOTTOMRIGHT, 0, 0, 64, 64, TESSRA_CS_ARGB32, TRUE));
    tessra_overlay_data rel =
        overlay_data(TESSRA_POS_RELATIVE, 0.5f, -0.5f, 128, 64, TESSRA_CS_ARGB32, TRUE);
    rel.anchor = TESSRA_ANCHOR_CENTER;
    create(rel);
    const uint32_t red = 0xFFFF0000u, green = 0xFF00FF00u;
    hooks().draw = [corner](void *context, const RenderCall &call) {
        auto *cr = static_cast<cairo_t *>(context);
        if (call.overlay_id == corner)
            cairo_set_source_rgb(cr, 1, 0, 0);
        else
            cairo_set_source_rgb(cr, 0, 1, 0);
        cairo_paint(cr);
    };
    EXPECT_OK(redraw());

    // How the numbers come about: the corner overlay starts at the stream size minus its own, on
    // stream 0 at 1920 - 64 = 1856. On the others 64 * 2/3 gives 42, so stream 1 has 1280 - 42 =
    // 1238. The centred one, on stream 1, is 128 * 2/3 = 85, rounded up to 86, around 0.75 * 1280
    // = 960, so it starts at 960 - 43 = 917. Its height 42 around 180 starts at 159.
    struct Rect {
        int x, y, w, h;
        uint32_t colour;
    };
    // Scaled by 1 on stream 0 and by 2/3 on streams 1 (1280x720 of 1920x1080) and 2 (640x480
    // of 1280x720); the relative one is centred on (0.75 W, 0.25 H).
    const std::map<int, std::vector<Rect>> expected = {
        {0, {{1856, 1016, 64, 64, red}, {1376, 238, 128, 64, green}}},
        {1, {{1238, 678, 42, 42, red}, {917, 159, 86, 42, green}}},
        {2, {{598, 438, 42, 42, red}, {437, 99, 86, 42, green}}},
    };
    for (const auto &[s, rects] : expected) {
        SCOPED_TRACE(s);
        vc::SurfacePtr frame = frames().compose(s);
        cairo_surface_t *before = empty[s].get();
        const int fw = cairo_image_surface_get_width(frame.get());
        const int fh = cairo_image_surface_get_height(frame.get());
        for (const Rect &r : rects) {
            SCOPED_TRACE(r.colour == red ? "corner" : "relative");
            // The four corner pixels of the rectangle. Together with the points just outside, a
            // shift or a wrong size of a single pixel is caught.
            const Points inside = {{r.x, r.y},
                                   {r.x + r.w - 1, r.y},
                                   {r.x, r.y + r.h - 1},
                                   {r.x + r.w - 1, r.y + r.h - 1}};
            for (auto [x, y] : inside)
                EXPECT_EQ(frame_pixel(frame.get(), x, y), r.colour) << x << "," << y;
            const Points outside = {{r.x - 1, r.y},
                                    {r.x, r.y - 1},
                                    {r.x + r.w, r.y + r.h - 1},
                                    {r.x + r.w - 1, r.y + r.h}};
            for (auto [x, y] : outside) {
                // The corner overlay touches the right and bottom edges of the frame, so two of
                // its outer points do not exist.
                if (x >= 0 && y >= 0 && x < fw && y < fh) {
                    // Compared with the earlier frame at the same place, so the test needs to know
                    // nothing of what the background looks like.
                    EXPECT_EQ(frame_pixel(frame.get(), x, y), frame_pixel(before, x, y))
                        << "outside at " << x << "," << y;
                }
            }
        }
    }
}

// ============================================================================================
// Palette changes in the submissions

constexpr tessra_palette_color kChanged = {1, 2, 3, 255, 0}; // red, green, blue, alpha

TEST_F(Draw, PaletteChangeTravelsWithTheFirstBufferOfEveryPair) {
    ASSERT_NO_FATAL_FAILURE(start());
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2, TESSRA_CS_PALETTE_4BIT));
    create(overlay_data(TESSRA_POS_TOPRIGHT, 0, 0, 32, 32, TESSRA_CS_PALETTE_1BIT));
    ErrorHolder e;
    // Set before the first redraw, so the change is pending when the service-side overlays are
    // made.
    tessra_set_palette_color(3, &kChanged, e.out());
    ASSERT_EQ(e.error, nullptr);
    hooks().draw = [](void *context, const RenderCall &) {
        auto *cr = static_cast<cairo_t *>(context);
        cairo_set_source_rgba(cr, 0, 0, 0, 0x33 / 255.0); // index 3 twice (4-bit)
        cairo_paint(cr);
    };
    EXPECT_OK(redraw());
    std::vector<vc::Submission> first = camera().submissions();
    // Two overlays on three streams. Each of the six has its own palette on the service side, so
    // each needs the change.
    ASSERT_EQ(first.size(), 6u);
    for (const vc::Submission &s : first) {
        SCOPED_TRACE(s.object_path);
        // The entry goes to the 1-bit overlays too, although their pixels can name only the
        // indices 0 and 1.
        ASSERT_EQ(s.palette.size(), 1u);
        ASSERT_EQ(s.palette.count(3), 1u);
        EXPECT_TRUE(same_entry(s.palette.at(3), 255, 1, 2, 3));
        EXPECT_EQ(s.request, submit_buffer_text("1.2", s.overlay_id, s.buffer, "",
                                                palette_fragment(3, 255, 1, 2, 3, false)));
    }
    vc::OverlayInfo shown = camera().overlays(0)[0];
    // Index 3 now expands to the new colour, with alpha 255 and then 1, 2, 3.
    EXPECT_EQ(shown_pixel(shown, false, 0, 0), 0xFF010203u);

    camera().clear_record();
    EXPECT_OK(redraw());
    ASSERT_EQ(camera().submissions().size(), 6u);
    for (const vc::Submission &s : camera().submissions()) {
        EXPECT_TRUE(s.palette.empty());
        // Looks at the raw request as well, since an empty palette member would also be read as no
        // entries.
        EXPECT_EQ(s.request.find("palette"), std::string::npos);
    }
}

TEST_F(Draw, OverlayMadeLaterStillSendsTheChangedEntries) {
    ASSERT_NO_FATAL_FAILURE(start());
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2, TESSRA_CS_PALETTE_4BIT));
    tessra_set_palette_color(5, &kChanged, nullptr);
    EXPECT_OK(redraw()); // takes the pending change
    // Remembers the paths made so far, to tell the overlay added later from the one that has
    // already received the change.
    std::set<std::string> earlier;
    for (const vc::OverlayInfo &o : camera().overlays())
        earlier.insert(o.object_path);

    camera().clear_record();
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 8, 2, TESSRA_CS_PALETTE_4BIT));
    EXPECT_OK(redraw());
    std::vector<vc::Submission> subs = camera().submissions();
    ASSERT_EQ(subs.size(), 6u);
    int later = 0;
    for (const vc::Submission &s : subs) {
        // The older overlay already holds entry 5 and must not get it again. The new service-side
        // overlay starts without it, so its first buffer has to bring it.
        if (earlier.count(s.object_path) != 0) {
            EXPECT_TRUE(s.palette.empty()) << s.object_path;
            continue;
        }
        ++later;
        ASSERT_EQ(s.palette.size(), 1u) << s.object_path;
        EXPECT_TRUE(same_entry(s.palette.at(5), 255, 1, 2, 3));
    }
    // Without this count the loop would also pass if the new overlay had not been drawn at all.
    EXPECT_EQ(later, 3);

    camera().clear_record();
    EXPECT_OK(redraw());
    for (const vc::Submission &s : camera().submissions())
        EXPECT_TRUE(s.palette.empty());
}

TEST_F(Draw, PaletteEntrySetToItsOwnValueSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2, TESSRA_CS_PALETTE_4BIT));
    EXPECT_OK(redraw());

    tessra_palette_color entry = {};
    ErrorHolder e;
    tessra_get_palette_color(4, &entry, e.out());
    ASSERT_EQ(e.error, nullptr);
    camera().clear_record();
    // Writes back exactly what was read, so nothing becomes pending.
    tessra_set_palette_color(4, &entry, e.out());
    ASSERT_EQ(e.error, nullptr);
    EXPECT_OK(redraw());
    ASSERT_EQ(camera().submissions().size(), 3u);
    for (const vc::Submission &s : camera().submissions())
        EXPECT_TRUE(s.palette.empty());

    // Changed and changed back before the redraw: still sent, with the value it holds.
    tessra_get_palette_color(2, &entry, e.out());
    camera().clear_record();
    // The first call makes entry 2 pending, and restoring the old value does not withdraw that.
    // The submission carries the value held at the redraw, not the one in between.
    tessra_set_palette_color(2, &kChanged, nullptr);
    tessra_set_palette_color(2, &entry, nullptr);
    EXPECT_OK(redraw());
    ASSERT_EQ(camera().submissions().size(), 3u);
    for (const vc::Submission &s : camera().submissions()) {
        ASSERT_EQ(s.palette.size(), 1u);
        EXPECT_TRUE(same_entry(s.palette.at(2), entry.alpha, entry.red, entry.green, entry.blue));
    }
}

TEST_F(Draw, FailedPairKeepsItsPaletteChangesSkippedPairDoesNot) {
    ASSERT_NO_FATAL_FAILURE(start());
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2, TESSRA_CS_PALETTE_4BIT));
    EXPECT_OK(redraw());
    // A stream without a submission is missing from the map, while one that submitted without
    // palette entries appears with 0. The expectations below depend on that difference.
    auto palettes = [&]() {
        std::map<int, size_t> sizes; // stream -> entries sent
        for (const vc::Submission &s : camera().submissions())
            sizes[s.stream_id] = s.palette.size();
        return sizes;
    };

    // The submission on stream 0 fails: that stream sends the change again next time.
    camera().clear_record();
    tessra_set_palette_color(3, &kChanged, nullptr);
    // Streams are drawn in ascending order, so the one failure falls on stream 0. The other two
    // submit and take the change as usual.
    camera().fail_command("submitBuffer", 1, vc::CommandFailure::error(1003, "Refused"));
    EXPECT_OUTCOME(redraw(), TESSRA_ERROR_SERVICE,
                   "Failed to submit the buffer, error: Refused (code 1003)");
    EXPECT_EQ(palettes(), (std::map<int, size_t>{{1, 1}, {2, 1}}));
    camera().clear_record();
    EXPECT_OK(redraw());
    // Only stream 0 still owes the change. The others appear with 0 because they have already sent
    // it.
    EXPECT_EQ(palettes(), (std::map<int, size_t>{{0, 1}, {1, 0}, {2, 0}}));
    EXPECT_TRUE(same_entry(only_overlay(0).palette[3], 255, 1, 2, 3));

    // No buffer for stream 0 now: skipped without failing, and its change is not kept.
    camera().clear_record();
    // A colour different from kChanged, so that the last two checks can tell which of the two
    // changes each stream holds.
    const tessra_palette_color other = {9, 8, 7, 255, 0};
    tessra_set_palette_color(3, &other, nullptr);
    camera().fail_command("getBuffer", 1, vc::CommandFailure::error(1006, "No buffer available"));
    EXPECT_OK(redraw());
    EXPECT_EQ(palettes(), (std::map<int, size_t>{{1, 1}, {2, 1}}));
    camera().clear_record();
    EXPECT_OK(redraw());
    EXPECT_EQ(palettes(), (std::map<int, size_t>{{0, 0}, {1, 0}, {2, 0}}));
    // Stream 0 still shows the earlier colour, because its pair was skipped when the second change
    // was taken. Stream 1 has the new one.
    EXPECT_TRUE(same_entry(only_overlay(0).palette[3], 255, 1, 2, 3));
    EXPECT_TRUE(same_entry(only_overlay(1).palette[3], 255, 9, 8, 7));
}

// ============================================================================================
// The synced render callback

TEST_F(Draw, SyncedRenderGetsTheFrameTimeOfItsBuffer) {
    // Starts at 1234 s and 999000 us and moves on by 500 us per buffer. The third time reaches
    // 1000000 us and must be carried into the seconds, which gives 1235 and 0. Three buffers, one
    // for each stream, use up the three times.
    camera().set_frame_time(1234, 999000, 500);
    ASSERT_NO_FATAL_FAILURE(start(TESSRA_BACKEND_CAIRO, true));
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2));
    EXPECT_OK(redraw());

    // A synced start asks for the swap method "nearest", where the plain one asks for "last".
    for (const vc::PropertiesCall &call : calls_of("CreateOverlay"))
        EXPECT_EQ(value_of(call.entries, "SwapMethod"), "nearest");
    const std::pair<int64_t, int64_t> handed_out[] = {{1234, 999000}, {1234, 999500}, {1235, 0}};
    ASSERT_EQ(hooks().renders.size(), 3u);
    std::vector<vc::Event> gets = camera().requests("getBuffer");
    std::vector<vc::Submission> subs = camera().submissions();
    ASSERT_EQ(gets.size(), 3u);
    ASSERT_EQ(subs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const RenderCall &call = hooks().renders[i];
        EXPECT_TRUE(call.synced);
        EXPECT_EQ(call.timestamp.sec, handed_out[i].first);
        EXPECT_EQ(call.timestamp.usec, handed_out[i].second);
        const int service_id = only_overlay(kStreams[i]).overlay_id;
        // The request for a buffer carries the empty timestamp object, and that makes the service
        // answer with a frame time. The same time is then given to the callback and sent back with
        // the buffer.
        EXPECT_EQ(gets[i].text, get_buffer_text("1.2", service_id, true));
        EXPECT_TRUE(subs[i].has_timestamp);
        EXPECT_EQ(subs[i].sec, handed_out[i].first);
        EXPECT_EQ(subs[i].usec, handed_out[i].second);
        EXPECT_EQ(subs[i].request,
                  submit_buffer_text("1.2", service_id, subs[i].buffer,
                                     timestamp_fragment(handed_out[i].first, handed_out[i].second),
                                     ""));
    }
}

// The setter takes effect at the next redraw, also for overlays drawn before.
TEST_F(Draw, SwitchingToTheSyncedCallbackAfterDrawing) {
    // A step of one microsecond keeps the few frame times of this test within second 50, so
    // checking the seconds is enough.
    camera().set_frame_time(50, 0, 1);
    ASSERT_NO_FATAL_FAILURE(start());
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2));
    EXPECT_OK(redraw());
    camera().clear_record();
    // Drops the renders made through the plain callback, so the check on synced below covers just
    // the pass after the switch.
    hooks().renders.clear();

    tessra_set_synced_render_callback(synced_render);
    EXPECT_OK(redraw());
    ASSERT_EQ(hooks().renders.size(), 3u);
    for (const RenderCall &call : hooks().renders) {
        EXPECT_TRUE(call.synced);
        EXPECT_EQ(call.timestamp.sec, 50);
    }
    ASSERT_EQ(camera().submissions().size(), 3u);
    for (const vc::Submission &s : camera().submissions())
        EXPECT_TRUE(s.has_timestamp);
}

// ============================================================================================
// Pairs coming and going

TEST_F(Draw, DestroyedOverlayLeavesEveryStreamAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    int gone = create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2));
    create(overlay_data(TESSRA_POS_TOPRIGHT, 0, 0, 8, 2));
    EXPECT_OK(redraw());
    std::set<std::string> gone_paths, kept_paths;
    // The two overlays differ in width, 16 against 8, and that sorts the paths into the ones to go
    // and the ones to stay.
    for (const vc::OverlayInfo &o : camera().overlays())
        (o.width == 16 ? gone_paths : kept_paths).insert(o.object_path);
    ASSERT_EQ(gone_paths.size(), 3u);

    camera().clear_record();
    ErrorHolder e;
    // No redraw is asked for between this call and the checks, so the removals have to come from
    // the destroy itself.
    tessra_destroy_overlay(gone, e.out());
    EXPECT_EQ(e.error, nullptr);
    std::set<std::string> removed;
    for (const vc::Event &call : camera().dbus_calls("RemoveOverlay")) {
        for (const std::string &path : gone_paths) {
            if (call.parameters.find("'" + path + "'") != std::string::npos)
                removed.insert(path);
        }
    }
    // Three calls and, below, three different paths: each service-side overlay of the destroyed
    // one was removed exactly once.
    EXPECT_EQ(camera().dbus_calls("RemoveOverlay").size(), 3u);
    EXPECT_EQ(removed, gone_paths);
    EXPECT_TRUE(camera().dbus_calls("CreateOverlay").empty());
    std::set<std::string> left;
    for (const vc::OverlayInfo &o : camera().overlays())
        left.insert(o.object_path);
    EXPECT_EQ(left, kept_paths);
    EXPECT_EQ(camera().submissions().size(), 3u) << "the destroy redraws the others";
}

TEST_F(Draw, StreamsFollowTheServicesSignals) {
    ASSERT_NO_FATAL_FAILURE(start());
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 16, TESSRA_CS_ARGB32, TRUE));
    EXPECT_OK(redraw());

    // A new stream (camera 2 at 1280x720, the stream 320x240: a factor of 1/3).
    camera().add_stream({5, "2", 320, 240, 0, "h264", 0, false});
    // The library learns of the stream through a signal, which is handled only while the main loop
    // runs. Waiting for shown, and not just for the overlay to exist, means that its first buffer
    // has arrived too.
    ASSERT_TRUE(wait_main_loop([&] {
        std::vector<vc::OverlayInfo> list = camera().overlays(5);
        return !list.empty() && list[0].shown;
    }));
    vc::OverlayInfo added = only_overlay(5);
    // 16 / 3 is 5.33, cut to 5 and then rounded up to the even 6.
    EXPECT_EQ(added.width, 6);
    EXPECT_EQ(added.height, 6);
    // The test did not call redraw() for this stream, so the single render comes from the signal.
    ASSERT_EQ(renders_on(5).size(), 1u);
    EXPECT_EQ(renders_on(5)[0].stream.width, 320);
    EXPECT_EQ(renders_on(5)[0].stream.camera, 2);

    // A ycbcr stream is never drawn on.
    camera().add_stream({6, "1", 1920, 1080, 0, "ycbcr", 0, false});

    // The stream goes: so does its service-side overlay.
    camera().remove_stream(5);
    ASSERT_TRUE(wait_main_loop([&] { return camera().overlays(5).empty(); }));
    // The record has not been cleared since the start, so this also shows that no other overlay
    // was removed on the way.
    EXPECT_EQ(camera().dbus_calls("RemoveOverlay").size(), 1u);
    camera().clear_record();
    EXPECT_OK(redraw());
    std::set<int> streams;
    for (const vc::Submission &s : camera().submissions())
        streams.insert(s.stream_id);
    EXPECT_EQ(streams, (std::set<int>{0, 1, 2}));
    // Checked at the end, after the loop has run and one more redraw has passed, which gives a
    // wrongly accepted stream the chance to show itself.
    EXPECT_TRUE(camera().overlays(6).empty());
}

TEST_F(Draw, ServiceRestartBringsEveryOverlayBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2));
    create(overlay_data(TESSRA_POS_TOPRIGHT, 0, 0, 16, 2, TESSRA_CS_PALETTE_4BIT));
    tessra_set_palette_color(3, &kChanged, nullptr);
    EXPECT_OK(redraw());

    // The service goes away; the application keeps redrawing.
    ErrorHolder released;
    ASSERT_TRUE(camera().release_names(true, released.out())) << released.error->message;
    Outcome last;
    // The library notices the loss through its name watch, so the first redraws may still give
    // another result. The loop goes on until the particular error for a missing service appears,
    // and the last outcome is kept for the checks and the failure text.
    ASSERT_TRUE(wait_main_loop([&] {
        last = redraw();
        return last.failed && last.code == TESSRA_ERROR_SERVICE_UNAVAILABLE;
    })) << last.message;
    EXPECT_OUTCOME(last, TESSRA_ERROR_SERVICE_UNAVAILABLE, "Overlay service is not available");
    tessra_overlay_data d = overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 8, 8);
    ErrorHolder e;
    // While the service is away, creating an overlay is refused with -1. The overlays made before
    // are kept and come back below.
    EXPECT_EQ(tessra_create_overlay(&d, nullptr, e.out()), -1);
    EXPECT_TRUE(camera().overlays().empty());

    // It comes back: every overlay is on every stream again.
    camera().clear_record();
    ErrorHolder owned;
    ASSERT_TRUE(camera().own_names(owned.out())) << owned.error->message;
    // Redraws may go on failing until the name is seen again. The wait ends with the first pass
    // that succeeds.
    ASSERT_TRUE(wait_main_loop([&] {
        last = redraw();
        return !last.failed;
    })) << last.message;
    for (int s : kStreams) {
        std::vector<vc::OverlayInfo> list = camera().overlays(s);
        ASSERT_EQ(list.size(), 2u) << s;
        for (const vc::OverlayInfo &o : list) {
            EXPECT_TRUE(o.shown);
            // The new service-side overlay got the changed entry with its first buffer.
            EXPECT_TRUE(same_entry(o.palette[3], 255, 1, 2, 3)) << s;
        }
    }
    // Two overlays on three streams. The record was cleared before the return, so this shows that
    // none was made twice.
    EXPECT_EQ(calls_of("CreateOverlay").size(), 6u);
    using tessra_test::syslog_has;
    EXPECT_TRUE(syslog_has(LOG_WARNING, "on_name_vanished(): com.vorn.Graphics2 vanished"));
    EXPECT_TRUE(syslog_has(LOG_WARNING, "on_name_appeared(): com.vorn.Graphics2 appeared"));
    EXPECT_FALSE(syslog_has(LOG_ERR, "stream_table not zero. Possible memory leak."));
}

TEST_F(Draw, NoSuchStreamAloneIsNoFailure) {
    ASSERT_NO_FATAL_FAILURE(start());
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2));
    vc::DbusFailure no_stream;
    no_stream.name = vc::kErrorNoSuchStream;
    no_stream.message = "No such stream";
    // The count of three covers one attempt on each stream, so the whole first pass is refused. A
    // stream can vanish between being listed and being used, so this error alone leaves the redraw
    // a success.
    camera().fail_dbus("CreateOverlay", 3, no_stream);
    EXPECT_OK(redraw());
    EXPECT_TRUE(camera().submissions().empty());
    EXPECT_TRUE(camera().overlays().empty());
    // The failures are used up, and the pairs are tried again without any further step by the
    // application.
    EXPECT_OK(redraw());
    EXPECT_EQ(camera().submissions().size(), 3u);
}

// Here the service's error is the newest of the pass, yet another pair failed too.
TEST_F(Draw, NoSuchStreamBesideAnotherFailureFails) {
    ASSERT_NO_FATAL_FAILURE(start(TESSRA_BACKEND_CAIRO, false, keep_first_stream));
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 0, 8));
    create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2));
    vc::DbusFailure no_stream;
    no_stream.name = vc::kErrorNoSuchStream;
    no_stream.message = "No such stream";
    // One failure is enough: the first overlay is refused for its size and does not reach the
    // service. The message still names the missing stream in front, but the code is that of the
    // size error.
    camera().fail_dbus("CreateOverlay", 1, no_stream);
    EXPECT_OUTCOME(redraw(), TESSRA_ERROR_OVERLAY_SIZE,
                   "GDBus.Error:com.vorn.Overlay2.Error.NoSuchStream: No such stream; "
                   "Invalid overlay size: 0x8");
}

// ============================================================================================
// Backends

TEST_F(Draw, CairoAndOpenBackendsEachDraw) {
    const uint8_t red[] = {0x00, 0x00, 0xFF, 0xFF}; // B, G, R, A
    // Returning to the first backend after the second shows that a restart keeps nothing of the
    // backend used before.
    for (tessra_backend backend :
         {TESSRA_BACKEND_CAIRO, TESSRA_BACKEND_OPEN, TESSRA_BACKEND_CAIRO}) {
        SCOPED_TRACE(backend);
        // Cleared before the library starts, so the single submission checked below belongs to
        // this round.
        camera().clear_record();
        hooks().renders.clear();
        ASSERT_NO_FATAL_FAILURE(start(backend, false, keep_first_stream));
        create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, 16, 2));
        hooks().draw = [backend, &red](void *context, const RenderCall &call) {
            // The meaning of the context depends on the backend: a cairo context for the one, the
            // start of the buffer memory for the other. Both paint the same opaque red, so the
            // bytes sent must be equal.
            if (backend == TESSRA_BACKEND_CAIRO) {
                auto *cr = static_cast<cairo_t *>(context);
                cairo_surface_t *target = cairo_get_target(cr);
                EXPECT_EQ(cairo_surface_get_type(target), CAIRO_SURFACE_TYPE_IMAGE);
                EXPECT_EQ(cairo_image_surface_get_width(target), call.width);
                cairo_set_source_rgb(cr, 1, 0, 0);
                cairo_paint(cr);
            } else {
                auto *bytes = static_cast<uint8_t *>(context);
                for (int p = 0; p < call.width * call.height; ++p)
                    std::memcpy(bytes + 4 * p, red, 4);
            }
        };
        EXPECT_OK(redraw());
        ASSERT_EQ(camera().submissions().size(), 1u);
        const std::vector<uint8_t> bytes = camera().submissions()[0].bytes;
        // 16 * 2 pixels of four bytes.
        ASSERT_EQ(bytes.size(), 128u);
        for (size_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], red[i % 4]) << i;
        // Each round ends with its own clean-up, because the next one starts the library again
        // with another backend.
        tessra_cleanup();
        EXPECT_TRUE(camera().overlays().empty()) << "clean-up removes the service-side overlays";
    }
}

TEST_F(Draw, CairoSurfaceFollowsTheOverlayAndIsClearedEveryRender) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The surface the application draws on and the scale of its cairo matrix. With these the
    // application can go on drawing in the unscaled size of the overlay.
    struct Shape {
        cairo_format_t format;
        int width, height;
        double xx, yy;
    };
    // For 4-bit one A8 pixel holds two indices, so the surface has half the width and xx half the
    // factor. On stream 1, 64 * 2/3 is cut to 42 and rounded up to 48, which makes 24 bytes, with
    // xx = 1/3. The matrix holds the plain factor and not the rounded one: ARGB32 is 42 wide, yet
    // xx is 2/3 and not 42/64.
    struct Case {
        tessra_color_space cs;
        int width, height;
        Shape on_first, on_second; // stream 0: factor 1; stream 1: factor 2/3
    } cases[] = {
        {TESSRA_CS_ARGB32,
         64,
         32,
         {CAIRO_FORMAT_ARGB32, 64, 32, 1, 1},
         {CAIRO_FORMAT_ARGB32, 42, 22, 2.0 / 3, 2.0 / 3}},
        {TESSRA_CS_PALETTE_4BIT,
         64,
         32,
         {CAIRO_FORMAT_A8, 32, 32, 0.5, 1},
         {CAIRO_FORMAT_A8, 24, 22, 1.0 / 3, 2.0 / 3}},
        {TESSRA_CS_PALETTE_1BIT,
         64,
         64,
         {CAIRO_FORMAT_A1, 64, 64, 1, 1},
         {CAIRO_FORMAT_A1, 64, 64, 2.0 / 3, 2.0 / 3}},
    };
    std::map<int, const Case *> by_id;
    for (const Case &c : cases)
        by_id[create(overlay_data(TESSRA_POS_TOPLEFT, 0, 0, c.width, c.height, c.cs, TRUE))] = &c;

    // Cairo tells user data apart by the address of the key, so one static object serves for all
    // surfaces. Its address is also the value stored.
    static cairo_user_data_key_t mark;
    bool paint = true;
    int marked = 0, unmarked = 0;
    hooks().draw = [&](void *context, const RenderCall &call) {
        auto *cr = static_cast<cairo_t *>(context);
        cairo_surface_t *target = cairo_get_target(cr);
        // A new surface carries no mark. Finding one means that the library kept the surface from
        // an earlier render, and the totals at the end are built on that.
        if (cairo_surface_get_user_data(target, &mark) != nullptr)
            ++marked;
        else
            ++unmarked;
        cairo_surface_set_user_data(target, &mark, &mark, nullptr);
        // The table holds expectations for streams 0 and 1 only. Stream 2 takes part in the counts
        // and in the checks of the bytes.
        if (call.stream.stream_id <= 1) {
            const Case &c = *by_id.at(call.overlay_id);
            const Shape &shape = call.stream.stream_id == 0 ? c.on_first : c.on_second;
            SCOPED_TRACE(std::to_string(call.overlay_id) + " on " +
                         std::to_string(call.stream.stream_id));
            EXPECT_EQ(cairo_image_surface_get_format(target), shape.format);
            EXPECT_EQ(cairo_image_surface_get_width(target), shape.width);
            EXPECT_EQ(cairo_image_surface_get_height(target), shape.height);
            cairo_matrix_t m;
            cairo_get_matrix(cr, &m);
            EXPECT_NEAR(m.xx, shape.xx, 1e-9);
            EXPECT_NEAR(m.yy, shape.yy, 1e-9);
        }
        if (paint) {
            cairo_set_source_rgba(cr, 1, 1, 1, 1);
            // Opaque white sets every bit in all three surface formats, and painting covers the
            // whole surface whatever the matrix is. Each submitted byte is therefore 0xFF.
            cairo_paint(cr);
        }
    };
    EXPECT_OK(redraw());
    for (const vc::Submission &s : camera().submissions())
        EXPECT_EQ(s.bytes, std::vector<uint8_t>(s.bytes.size(), 0xFF));

    // Drawing nothing the next time leaves a cleared buffer, on the surface kept from before.
    camera().clear_record();
    paint = false;
    EXPECT_OK(redraw());
    ASSERT_EQ(camera().submissions().size(), 9u);
    // The surfaces were painted white in the pass before, so zero bytes can only come from
    // clearing them ahead of the render.
    for (const vc::Submission &s : camera().submissions())
        EXPECT_EQ(s.bytes, std::vector<uint8_t>(s.bytes.size(), 0));
    // Three overlays on three streams: nine new surfaces in the first pass, and the same nine met
    // again in the second.
    EXPECT_EQ(unmarked, 9);
    EXPECT_EQ(marked, 9);
}

} // namespace
