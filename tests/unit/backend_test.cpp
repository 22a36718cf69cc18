// SPDX-License-Identifier: MIT
#include "backend.h"
#include "glib_ptr.h"

#include <gtest/gtest.h>

#include <string>

using namespace tessra;

namespace {

// The fatal check comes first because the later lines read through the pointer. It returns from
// this helper only, so the calling test carries on after a missing error.
void expect_error(const ErrorPtr &error, int code, const std::string &message) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, g_quark_from_static_string("Tessra-Error"));
    EXPECT_EQ(error->code, code);
    EXPECT_EQ(message, error->message);
}

// Counts for the whole process and is never set back, so a test that expects 1 must make the first
// call through counting_adjust.
int calls = 0;
// Stands in for a real adjust_size slot. The width 4242 and the raised count together prove that
// the installed table was the one called.
void counting_adjust(int32_t *width, int32_t *, GError **) {
    ++calls;
    *width = 4242;
}

} // namespace

// Before any selection every guarded call refuses without calling a slot; each process starts
// with an empty table.
TEST(BackendGuards, RefuseEverythingBeforeSelection) {
    const std::string uninitialized = "Backend functionality is uninitialized!";
    struct Case {
        const char *name;
        std::string message;
        void (*call)(GError **);
    } cases[] = {
        {"adjust_size", uninitialized,
         [](GError **e) {
             // A refused call must leave its arguments alone: the width goes in as 10 and is still
             // 10 afterwards.
             int32_t w = 10, h = 10;
             backend_adjust_size(&w, &h, e);
             EXPECT_EQ(w, 10);
         }},
        {"create_data", uninitialized,
         [](GError **e) { EXPECT_EQ(backend_create_data(e), nullptr); }},
        {"pre_render", uninitialized,
         [](GError **e) { EXPECT_EQ(backend_pre_render(nullptr, {}, 1.0, e), nullptr); }},
        {"buffer_is_fd", uninitialized, [](GError **e) { EXPECT_EQ(backend_buffer_is_fd(e), 0); }},
        {"post_render", "Failed to execute backend post-render operation",
         [](GError **e) { backend_post_render(nullptr, {}, e); }},
        {"initialize", "Failed to execute backend initialize operation",
         [](GError **e) { backend_initialize(e); }},
        {"cleanup", "Failed to execute backend cleanup operation",
         [](GError **e) { backend_cleanup(e); }},
    };
    // Each guard is called twice, with and without an error location. The trace names the guard,
    // since the helper reports its own line for all of them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ErrorPtr error;
        c.call(out(error));
        expect_error(error, TESSRA_ERROR_BACKEND, c.message);
        c.call(nullptr); // no error location: still refused, no crash
    }
}

// The width shows which table is in force: OpenGL ES turns 250 into 252 and keeps 252, while the
// other two kinds keep 250, 251 and 3. Coming back to OpenGL ES and Cairo later in the list shows
// that a selection replaces the one before.
TEST(BackendSelection, FillsTableAndDescriptorFlagPerKind) {
    struct Case {
        tessra_backend kind;
        int is_fd;
        int32_t width_in, width_out;
    } cases[] = {
        {TESSRA_BACKEND_OPENGLES, 1, 250, 252}, {TESSRA_BACKEND_CAIRO, 0, 250, 250},
        {TESSRA_BACKEND_OPEN, 0, 251, 251},     {TESSRA_BACKEND_OPENGLES, 1, 252, 252},
        {TESSRA_BACKEND_CAIRO, 0, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        tessra_settings settings = {nullptr, nullptr, nullptr, c.kind};
        ErrorPtr error;
        select_backend(settings, out(error));
        ASSERT_FALSE(error);
        EXPECT_EQ(backend_buffer_is_fd(out(error)), c.is_fd);
        int32_t width = c.width_in, height = 7;
        backend_adjust_size(&width, &height, out(error));
        EXPECT_FALSE(error);
        EXPECT_EQ(width, c.width_out);
        EXPECT_EQ(height, 7);
    }
}

// The value 4 is refused after OpenGL ES was selected. A flag of 1 and a width of 252 can then
// come only from the earlier selection, as Cairo would give 0 and 250.
TEST(BackendSelection, UnknownKindLeavesTheTableAsItWas) {
    ErrorPtr error;
    select_backend({nullptr, nullptr, nullptr, TESSRA_BACKEND_OPENGLES}, out(error));
    ASSERT_FALSE(error);

    select_backend({nullptr, nullptr, nullptr, static_cast<tessra_backend>(4)}, out(error));
    expect_error(error, TESSRA_ERROR_BACKEND, "Unknown backend submitted!");
    error.reset();
    EXPECT_EQ(backend_buffer_is_fd(out(error)), 1);
    int32_t width = 250, height = 1;
    backend_adjust_size(&width, &height, out(error));
    EXPECT_EQ(width, 252);
}

// The first half needs a process in which no complete table was installed before, because a
// refused table leaves an earlier one in force and the guard would then call it.
TEST(BackendSelection, TableWithAnEmptySlotIsRefusedAndNeverCalled) {
    backend_ops partial = cairo_backend_ops();
    partial.post_render = nullptr;
    ErrorPtr error;
    install_backend(partial, 0, out(error));
    expect_error(error, TESSRA_ERROR_BACKEND, "Initialization of backend failed!");

    // Still not ready: the guards keep refusing.
    error.reset();
    backend_post_render(nullptr, {}, out(error));
    expect_error(error, TESSRA_ERROR_BACKEND, "Failed to execute backend post-render operation");

    // A complete table, then a partial one: the complete one stays in force.
    backend_ops counting = cairo_backend_ops();
    counting.adjust_size = counting_adjust;
    error.reset();
    install_backend(counting, 0, out(error));
    ASSERT_FALSE(error);
    backend_ops broken = counting;
    // Copied from the counting table, so only the missing initialize slot tells them apart. It is
    // offered with flag 1, and the 0 read back below shows that the flag of a refused table is
    // dropped too.
    broken.initialize = nullptr;
    install_backend(broken, 1, out(error));
    expect_error(error, TESSRA_ERROR_BACKEND, "Initialization of backend failed!");
    error.reset();
    EXPECT_EQ(backend_buffer_is_fd(out(error)), 0);
    backend_initialize(out(error));
    EXPECT_FALSE(error);
    int32_t width = 1, height = 1;
    // No error location is passed here: a ready table is called all the same.
    backend_adjust_size(&width, &height, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(width, 4242);
}

TEST(BackendCairo, DataIsMadeAndFreedWithTheContext) {
    ErrorPtr error;
    // Creating the data goes through the guarded call, so a backend must be selected first.
    select_backend({nullptr, nullptr, nullptr, TESSRA_BACKEND_CAIRO}, out(error));
    ASSERT_FALSE(error);
    OverlayContext context;
    context.backend_data = backend_create_data(out(error));
    ASSERT_FALSE(error);
    // Freed with the context; ASan reports a leak otherwise.
    ASSERT_NE(context.backend_data, nullptr);
}
