// SPDX-License-Identifier: MIT
// The checks the exported functions make before they hand work on, and the setters.
#include "syslog_capture.h"
#include "tessra.h"
#include "tessra_test.h"
#include "test_bus.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>

using tessra_test::syslog_has;

using tessra_test::ErrorHolder;

namespace {

void render(void *, int, const tessra_stream_info *, tessra_pos_type, float, float, int, int,
            void *) {}
void synced_render(void *, int, const tessra_stream_info *, tessra_pos_type, float, float, int, int,
                   const tessra_timestamp *, void *) {}

// The defaults are written first, so the fields not set here, such as adjustment_cb and
// stream_select_cb, are null rather than whatever was on the stack. cb may be null, which the
// callback tests use to build settings without a render callback.
tessra_settings settings_with(tessra_render_cb cb, tessra_backend backend) {
    tessra_settings s;
    tessra_init_tessra_settings(&s);
    s.render_cb = cb;
    s.backend = backend;
    return s;
}

// Returns void because ASSERT_EQ leaves the function it stands in with a bare return. A failure
// here therefore ends only this helper, and the calling test goes on with its next statement. The
// message is read only when the assertion fails, which is when e.error is not null.
void init_cairo() {
    tessra_settings s = settings_with(render, TESSRA_BACKEND_CAIRO);
    ErrorHolder e;
    tessra_init(&s, e.out());
    ASSERT_EQ(e.error, nullptr) << e.error->message;
}

// Anchor, z order, colour space and scaling keep the library's defaults; only position and size
// vary between the tests. Nothing is checked here, so a test can build a record that
// tessra_create_overlay must refuse.
tessra_overlay_data overlay(tessra_pos_type type, float x, float y, int w = 64, int h = 64) {
    tessra_overlay_data d;
    tessra_init_overlay_data(&d);
    d.pos_type = type;
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    return d;
}

// Every test runs against a virtual camera of its own.
using Defaults = tessra_test::VirtcamTest;
using Backends = tessra_test::VirtcamTest;
using OverlayChecks = tessra_test::VirtcamTest;
using Registry = tessra_test::VirtcamTest;
using Palette = tessra_test::VirtcamTest;
using Init = tessra_test::VirtcamTest;
using Cleanup = tessra_test::VirtcamTest;
using Setters = tessra_test::VirtcamTest;
using Lifecycle = tessra_test::VirtcamTest;

} // namespace

TEST_F(Defaults, InitFunctionsWriteTheDefaultsAndIgnoreNull) {
    tessra_settings s;
    // The pattern makes each field start with a value other than its default. A field that the
    // init function failed to write would then show up below, where zeroed memory could pass for a
    // null callback by luck.
    std::memset(&s, 0xa5, sizeof s);
    tessra_init_tessra_settings(&s);
    EXPECT_EQ(s.render_cb, nullptr);
    EXPECT_EQ(s.adjustment_cb, nullptr);
    EXPECT_EQ(s.stream_select_cb, nullptr);
    EXPECT_EQ(s.backend, TESSRA_BACKEND_CAIRO);

    tessra_overlay_data d;
    std::memset(&d, 0xa5, sizeof d);
    tessra_init_overlay_data(&d);
    EXPECT_EQ(d.anchor, TESSRA_ANCHOR_TOPLEFT);
    EXPECT_EQ(d.pos_type, TESSRA_POS_RELATIVE);
    EXPECT_EQ(d.x, 0.0f);
    EXPECT_EQ(d.y, 0.0f);
    EXPECT_EQ(d.width, 256);
    EXPECT_EQ(d.height, 256);
    EXPECT_EQ(d.z_order, 0);
    EXPECT_EQ(d.color_space, TESSRA_CS_ARGB32);
    EXPECT_EQ(d.scale_to_stream, 1);

    // There is no result to check: these two calls pass when they return without touching the null
    // pointer.
    tessra_init_tessra_settings(nullptr);
    tessra_init_overlay_data(nullptr);
}

TEST_F(Backends, OnlyTheThreeKindsAreSupported) {
    // The range runs past both ends of the valid kinds, so 0 and 4, the nearest wrong values, are
    // covered as well as negative ones.
    for (int kind = -2; kind <= 6; ++kind)
        EXPECT_EQ(tessra_is_backend_supported(static_cast<tessra_backend>(kind)),
                  kind >= 1 && kind <= 3)
            << kind;
}

// Position and size checks of tessra_create_overlay, in their order; the same position checks
// in tessra_set_overlay_position.
TEST_F(OverlayChecks, PositionAndSizeTable) {
    // The library must be initialized first: without that, tessra_create_overlay fails with a
    // message of its own and the messages in the table would not appear.
    init_cairo();
    // A row holds the full text of the expected error. Relative positions are printed as floats,
    // source pixels as integers cut towards zero: 12.7 and -2.9 give x=12 y=-2, and -1e30 stops at
    // the smallest int. The row with x=-0.5 is refused although it prints x=0, so the sign counts
    // before the fraction is dropped. The corner types, and the unknown type 17, take any
    // position.
    struct Case {
        tessra_pos_type type;
        float x, y;
        int w, h;
        const char *message; // nullptr: accepted
    } cases[] = {
        {TESSRA_POS_RELATIVE, 1.0f, -1.0f, 8, 8, nullptr},
        {TESSRA_POS_RELATIVE, -1.0f, 1.0f, 8, 8, nullptr},
        {TESSRA_POS_RELATIVE, 1.0001f, 0.0f, 8, 8, "Invalid position x=1.000100 y=0.000000"},
        {TESSRA_POS_RELATIVE, 0.0f, -1.5f, 8, 8, "Invalid position x=0.000000 y=-1.500000"},
        {TESSRA_POS_RELATIVE, NAN, 0.0f, 8, 8, "Invalid position x=nan y=0.000000"},
        {TESSRA_POS_SOURCE_PIXELS, -0.5f, 3.0f, 8, 8, "Invalid position x=0 y=3"},
        {TESSRA_POS_SOURCE_PIXELS, 12.7f, -2.9f, 8, 8, "Invalid position x=12 y=-2"},
        {TESSRA_POS_SOURCE_PIXELS, -1e30f, 0.0f, 8, 8, "Invalid position x=-2147483648 y=0"},
        {TESSRA_POS_SOURCE_PIXELS, 0.0f, 1e9f, 8, 8, nullptr},
        {TESSRA_POS_TOPLEFT, -50.0f, 99.0f, 8, 8, nullptr},
        {TESSRA_POS_TOPRIGHT, 7.0f, -7.0f, 8, 8, nullptr},
        {TESSRA_POS_BOTTOMLEFT, 1e30f, -1e30f, 8, 8, nullptr},
        {TESSRA_POS_BOTTOMRIGHT, 2.0f, 2.0f, 8, 8, nullptr},
        {static_cast<tessra_pos_type>(17), 5.0f, 5.0f, 8, 8, nullptr},
        {TESSRA_POS_RELATIVE, 0.0f, 0.0f, 0, 0, nullptr}, // refused only at redraw
        {TESSRA_POS_RELATIVE, 0.0f, 0.0f, -1, 4, "Invalid size width=-1 height=4"},
        {TESSRA_POS_RELATIVE, 0.0f, 0.0f, 4, -3, "Invalid size width=4 height=-3"},
        // The position is checked before the size.
        {TESSRA_POS_RELATIVE, 2.0f, 0.0f, -1, -1, "Invalid position x=2.000000 y=0.000000"},
    };
    // Follows the ids of accepted rows only. A refused overlay must not use up an id, so the next
    // accepted row still gets last_id + 1, starting from 1.
    int last_id = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message ? c.message : "accepted");
        tessra_overlay_data d = overlay(c.type, c.x, c.y, c.w, c.h);
        ErrorHolder e;
        int id = tessra_create_overlay(&d, nullptr, e.out());
        if (c.message == nullptr) {
            ASSERT_EQ(e.error, nullptr) << e.error->message;
            EXPECT_EQ(id, last_id + 1);
            last_id = id;
            // A position that was good for creating the overlay must also be good for moving it,
            // with the id now known to exist.
            tessra_set_overlay_position(id, c.type, c.x, c.y, e.out());
            EXPECT_EQ(e.error, nullptr);
        } else {
            EXPECT_EQ(id, -1);
            EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, c.message);
            // The same refusal with no place to store the error: the return value alone has to
            // tell the caller.
            EXPECT_EQ(tessra_create_overlay(&d, nullptr, nullptr), -1);
            // The same position checks, before the id is looked up (id 999 does not exist).
            tessra_set_overlay_position(999, c.type, c.x, c.y, e.out());
            // rfind with position 0 tests for a prefix. The size rows have the valid position 0,0,
            // so the setter gets past its position check and stops at the unknown id 999. The
            // other rows stop at the position and repeat their message. The last row is bad in
            // both ways but starts with "Invalid position", so it belongs to the second group.
            std::string expected = std::string(c.message).rfind("Invalid size", 0) == 0
                                       ? "No overlay exists with the id: 999"
                                       : c.message;
            EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, expected);
        }
    }
    tessra_cleanup();
}

TEST_F(OverlayChecks, SettersCheckArgumentsBeforeTheId) {
    init_cairo();
    ErrorHolder e;
    // Both the height and the id are wrong, so the message shows which check came first. The next
    // call repeats the id with a valid size and gets as far as the lookup.
    tessra_set_overlay_size(42, 10, -1, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "Invalid size width=10 height=-1");
    tessra_set_overlay_size(42, 10, 10, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "No overlay exists with the id: 42");
    tessra_set_overlay_position(42, TESSRA_POS_RELATIVE, 2.0f, 0.0f, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "Invalid position x=2.000000 y=0.000000");
    // A negative id has no error of its own; it is looked up and reported like an unknown one.
    tessra_set_overlay_position(-3, TESSRA_POS_RELATIVE, 0.5f, 0.0f, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "No overlay exists with the id: -3");

    tessra_overlay_data d = overlay(TESSRA_POS_RELATIVE, 0.0f, 0.0f);
    int id = tessra_create_overlay(&d, nullptr, e.out());
    ASSERT_EQ(id, 1);
    // Zero is a valid size for the setter, as it is for creation; only negative sizes are refused.
    tessra_set_overlay_size(id, 0, 0, e.out());
    EXPECT_EQ(e.error, nullptr);
    // The call changes the position type along with the values. 100 and 200 would be refused as a
    // relative position, so they must be judged by the type passed here and not by the one the
    // overlay was created with.
    tessra_set_overlay_position(id, TESSRA_POS_SOURCE_PIXELS, 100.0f, 200.0f, e.out());
    EXPECT_EQ(e.error, nullptr);
    // NULL error locations everywhere.
    tessra_set_overlay_size(id, -1, 0, nullptr);
    tessra_set_overlay_size(77, 1, 1, nullptr);
    tessra_set_overlay_position(77, TESSRA_POS_RELATIVE, 5.0f, 0.0f, nullptr);
    EXPECT_EQ(tessra_create_overlay(nullptr, nullptr, nullptr), -1);
    tessra_cleanup();
}

TEST_F(OverlayChecks, NullOverlayDataIsRefused) {
    init_cairo();
    ErrorHolder e;
    EXPECT_EQ(tessra_create_overlay(nullptr, nullptr, e.out()), -1);
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "No overlay data specified");
    tessra_cleanup();
}

TEST_F(Registry, IdsCountFromOneAndAreNotReusedUntilCleanup) {
    init_cairo();
    tessra_overlay_data d = overlay(TESSRA_POS_TOPLEFT, 0, 0);
    ErrorHolder e;
    EXPECT_EQ(tessra_create_overlay(&d, nullptr, e.out()), 1);
    EXPECT_EQ(tessra_create_overlay(&d, nullptr, e.out()), 2);
    tessra_destroy_overlay(1, e.out());
    EXPECT_EQ(e.error, nullptr);
    // Overlay 2 is the only one left, so reusing the lowest free id would give 1 and counting the
    // overlays would give 2. Getting 3 shows that the ids come from a counter that destruction
    // does not turn back.
    EXPECT_EQ(tessra_create_overlay(&d, nullptr, e.out()), 3);

    // Destroyed and never-issued ids name nothing; ids below 1 remove nothing either.
    tessra_set_overlay_size(1, 5, 5, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "No overlay exists with the id: 1");
    // Destroying an id that names nothing is not an error, unlike setting the size of one.
    for (int id : {0, -1, G_MININT, 99}) {
        tessra_destroy_overlay(id, e.out());
        EXPECT_EQ(e.error, nullptr);
    }
    tessra_destroy_overlay(5, nullptr);
    // A successful resize serves as the proof that an overlay still exists, since an unknown id
    // would give an error.
    for (int id : {2, 3}) {
        tessra_set_overlay_size(id, 5, 5, e.out());
        EXPECT_EQ(e.error, nullptr) << "overlay " << id << " was removed";
    }

    tessra_cleanup();
    // After cleanup the setter reports an unknown id, not a library that is not initialized;
    // overlay 2 was still alive until then.
    tessra_set_overlay_size(2, 5, 5, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "No overlay exists with the id: 2");
    init_cairo();
    EXPECT_EQ(tessra_create_overlay(&d, nullptr, e.out()), 1);
    tessra_cleanup();
}

TEST_F(Registry, CreateBeforeInitFailsCleanly) {
    tessra_overlay_data d = overlay(TESSRA_POS_TOPLEFT, 0, 0);
    ErrorHolder e;
    EXPECT_EQ(tessra_create_overlay(&d, nullptr, e.out()), -1);
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT,
                        "The library is not initialized: call tessra_init() first");
    // Only creation reports the missing tessra_init(). Destroying stays silent, and the setter
    // below fails at its id lookup, as it would in an initialized library.
    tessra_destroy_overlay(1, e.out());
    EXPECT_EQ(e.error, nullptr);
    tessra_set_overlay_position(1, TESSRA_POS_TOPLEFT, 0, 0, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "No overlay exists with the id: 1");
}

TEST_F(Palette, EveryIndexIsRefusedWithoutAPalette) {
    EXPECT_EQ(tessra_get_number_of_palette_colors(), -1);
    tessra_palette_color c = {1, 2, 3, 4, 0};
    ErrorHolder e;
    // Index 0 is refused too, since the palette has no colours at all; the largest int checks the
    // far end of the range.
    for (int index : {-1, 0, 1, 63, G_MAXINT}) {
        tessra_get_palette_color(index, &c, e.out());
        EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT,
                            "Invalid palette color index, " + std::to_string(index));
        tessra_set_palette_color(index, &c, e.out());
        EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT,
                            "Invalid palette color index, " + std::to_string(index));
    }
    // The index is checked before the record.
    tessra_get_palette_color(0, nullptr, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, "Invalid palette color index, 0");
    tessra_set_palette_color(0, nullptr, nullptr);
    tessra_get_palette_color(0, nullptr, nullptr);
}

TEST_F(Init, RenderCallbackRules) {
    ErrorHolder e;
    const char *both = "At least one render callback must be provided, but not both";

    // The first of the two wrong counts: no render callback in the settings and no synced one set.
    tessra_settings none = settings_with(nullptr, TESSRA_BACKEND_CAIRO);
    tessra_init(&none, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, both);

    // The synced callback is not part of tessra_settings. It is stored by its own setter and
    // counted together with render_cb at the next tessra_init(), which makes two callbacks here.
    tessra_set_synced_render_callback(synced_render);
    tessra_settings with_render = settings_with(render, TESSRA_BACKEND_CAIRO);
    tessra_init(&with_render, e.out());
    EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT, both);
    // Nothing was built: no registry.
    tessra_overlay_data d = overlay(TESSRA_POS_TOPLEFT, 0, 0);
    EXPECT_EQ(tessra_create_overlay(&d, nullptr, nullptr), -1);

    // Only the synced callback: accepted.
    tessra_init(&none, e.out());
    EXPECT_EQ(e.error, nullptr);
    tessra_cleanup();

    // The render callback setter clears the synced one; init from the stored settings.
    tessra_set_render_callback(render);
    // If the setter had left the synced callback in place, there would be two callbacks again and
    // this call would be refused.
    tessra_init(nullptr, e.out());
    EXPECT_EQ(e.error, nullptr);
    tessra_cleanup();

    // The stored settings are used once more after a cleanup, this time without an error location.
    tessra_init(nullptr, nullptr);
    tessra_cleanup();
}

TEST_F(Init, UnknownBackendIsRefused) {
    ErrorHolder e;
    // 0 and 4 lie directly outside the valid kinds 1 to 3. A render callback is given, so that the
    // backend is the only thing left to refuse.
    for (int kind : {0, 4, -1, 1000}) {
        tessra_settings s = settings_with(render, static_cast<tessra_backend>(kind));
        tessra_init(&s, e.out());
        EXPECT_TESSRA_ERROR(e, TESSRA_ERROR_INVALID_ARGUMENT,
                            "Unavailable backend selected in application");
    }
}

TEST_F(Cleanup, BeforeInitAndTwiceLogsOnlyTheBackendGuard) {
    tessra_test::clear_syslog();
    tessra_cleanup();
    EXPECT_TRUE(syslog_has(LOG_ERR, "Error cleaning up backend: Failed to execute backend "
                                    "cleanup operation\n"));
    // The log is emptied again so that the error from the early cleanup does not count. After a
    // successful init even a second cleanup must log nothing.
    tessra_test::clear_syslog();
    init_cairo();
    tessra_cleanup();
    tessra_cleanup();
    EXPECT_TRUE(tessra_test::syslog_lines().empty());
}

TEST_F(Setters, BackendNamesAreExactAndCaseSensitive) {
    struct Case {
        const char *name;
        bool logged;
    } cases[] = {
        {"open", false},  {"OpenGLES", true}, {"opengles", false}, {"Cairo", true},
        {"cairo ", true}, {"", true},         {"cairo", false},    {nullptr, false},
    };
    // The later calls of tessra_init(nullptr) work from stored settings, which need a render
    // callback to be accepted.
    tessra_set_render_callback(render);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "NULL");
        tessra_test::clear_syslog();
        tessra_set_backend(c.name);
        // A null name is replaced before the text is joined, because a std::string must not be
        // built from a null pointer.
        EXPECT_EQ(syslog_has(LOG_ERR, std::string("tessra_set_backend(): Attempting to set "
                                                  "unsupported backend: ") +
                                          (c.name ? c.name : "")),
                  c.logged);
        // Checks the number of lines as well, so that an accepted name logs nothing at all and a
        // refused one logs nothing besides the expected error.
        EXPECT_EQ(tessra_test::syslog_lines().size(), c.logged ? 1u : 0u);
    }
    // The stored backend is what tessra_init(NULL) selects: cairo works.
    ErrorHolder e;
    tessra_init(nullptr, e.out());
    EXPECT_EQ(e.error, nullptr);
    tessra_cleanup();
    // The OpenGL ES choice reaches tessra_init too: its overlays are 4-pixel aligned and
    // synchronised manually even though CPU synchronisation was asked for.
    tessra_set_backend("opengles");
    tessra_enable_cpu_mem_sync(TRUE);
    tessra_init(nullptr, e.out());
    ASSERT_EQ(e.error, nullptr) << e.error->message;
    tessra_overlay_data d = overlay(TESSRA_POS_TOPLEFT, 0, 0, 250, 100);
    // With scaling off, alignment is all that can change the size: 250 goes up to 252, the next
    // multiple of 4, and 100 is one already.
    d.scale_to_stream = FALSE;
    ASSERT_EQ(tessra_create_overlay(&d, nullptr, e.out()), 1);
    // The result of the redraw is deliberately not looked at; the test needs only the properties
    // sent to the camera.
    tessra_redraw(nullptr);
    auto calls = camera().property_calls();
    ASSERT_FALSE(calls.empty());
    // A map lets the properties be read by name, whatever their order. A missing one reads as an
    // empty string and fails the comparison.
    std::map<std::string, std::string> created(calls[0].entries.begin(), calls[0].entries.end());
    EXPECT_EQ(created["Size"], "252x100");
    EXPECT_EQ(created["ManualDmaSync"], "true");
    tessra_cleanup();
}

TEST_F(Lifecycle, RedrawAndReloadWithoutStreamsSucceed) {
    init_cairo();
    ErrorHolder e;
    // No overlay has been created, so there is nothing to draw; that must not count as an error,
    // either before or after the streams are reloaded.
    tessra_redraw(e.out());
    EXPECT_EQ(e.error, nullptr);
    tessra_reload_streams(e.out());
    EXPECT_EQ(e.error, nullptr);
    tessra_redraw(nullptr);
    tessra_cleanup();
}
