// SPDX-License-Identifier: MIT
#include "test_bus.h"

#include "glib_ptr.h"

namespace tessra_test {

namespace {

struct State {
    virtcam::PrivateBus bus;
    std::string address;
    GDBusConnection *system_bus = nullptr;
};

State &state() {
    static State *s = new State; // lives to the end of the process, like the gtest environment
    return *s;
}

} // namespace

bool register_test_bus() {
    static const bool registered = [] {
        // Mesa's EGL without a window system, for the OpenGL ES backend; before any EGL call.
        g_setenv("EGL_PLATFORM", "surfaceless", FALSE);
        ::testing::AddGlobalTestEnvironment(new TestBus);
        return true;
    }();
    return registered;
}

void TestBus::SetUp() {
    State &s = state();
    tessra::ErrorPtr err;
    if (!s.bus.start(out(err))) {
        ADD_FAILURE() << "Cannot start the private bus: " << error_text(err);
        return;
    }
    // Before the first GIO call of the process: GIO reads the address once.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", s.bus.address().c_str(), TRUE);
    s.system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, out(err));
    if (!s.system_bus) {
        ADD_FAILURE() << "Cannot connect to the private bus: " << error_text(err);
        s.bus.stop();
        return;
    }
    g_dbus_connection_set_exit_on_close(s.system_bus, FALSE);
    s.address = s.bus.address();
}

void TestBus::TearDown() {
    State &s = state();
    if (s.system_bus) {
        g_dbus_connection_close_sync(s.system_bus, nullptr, nullptr);
        g_object_unref(s.system_bus);
        s.system_bus = nullptr;
    }
    s.bus.stop();
    s.address.clear();
}

bool settle_dbus_worker(int timeout_ms) {
    GDBusConnection *bus = TestBus::system_bus();
    if (bus == nullptr)
        return false;
    // An asynchronous call on a context kept for the whole process: the round trip itself
    // leaves no descriptor behind for the worker to close. Its reply is handled on the worker
    // after every reply received before it, each to the end.
    static GMainContext *const context = g_main_context_new();
    struct Round {
        bool done = false;
        bool ok = false;
    } round;
    g_main_context_push_thread_default(context);
    g_dbus_connection_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *r = static_cast<Round *>(data);
            GVariant *reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            r->ok = reply != nullptr;
            if (reply != nullptr)
                g_variant_unref(reply);
            r->done = true;
        },
        &round);
    g_main_context_pop_thread_default(context);
    while (!round.done)
        g_main_context_iteration(context, TRUE);
    return round.ok;
}

std::string name_owner(const char *name) {
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        TestBus::system_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        // Only the bus's own answer means that nobody owns it.
        const bool unowned = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        std::string text = unowned ? "" : std::string("<") + error->message + ">";
        g_error_free(error);
        return text;
    }
    const char *owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string text = owner;
    g_variant_unref(reply);
    return text;
}

bool wait_name_owner(const char *name, const std::string &owner, int timeout_ms) {
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    while (name_owner(name) != owner) {
        if (g_get_monotonic_time() > deadline)
            return false;
        g_usleep(2000);
    }
    return true;
}

const std::string &TestBus::address() {
    return state().address;
}

GDBusConnection *TestBus::system_bus() {
    return state().system_bus;
}

std::unique_ptr<virtcam::VirtualCamera> VirtcamTest::make_camera(const virtcam::Config &config,
                                                                 bool start) {
    if (TestBus::address().empty()) {
        ADD_FAILURE() << "No test bus";
        return nullptr;
    }
    auto camera = std::make_unique<virtcam::VirtualCamera>(config);
    tessra::ErrorPtr err;
    if (start && !camera->start(TestBus::address(), out(err))) {
        ADD_FAILURE() << "Cannot start the virtual camera: " << error_text(err);
        return nullptr;
    }
    return camera;
}

void VirtcamTest::SetUp() {
    camera_ = make_camera(camera_config());
    ASSERT_NE(camera_, nullptr);
    frames_ = std::make_unique<virtcam::FrameSource>(*camera_);
}

void VirtcamTest::TearDown() {
    if (camera_)
        camera_->stop();
    frames_.reset();
    camera_.reset();
}

} // namespace tessra_test

// Under the leak checker: Mesa's software driver makes a one-time allocation in a library it
// loads and never frees it, and eglTerminate unloads that library, so the allocation's stack
// has names only when malloc stacks are unwound in full. Only what Mesa allocated is let go.
extern "C" const char *__asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libEGL_mesa.so\n";
}
