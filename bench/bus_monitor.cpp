// SPDX-License-Identifier: MIT
#include "bus_monitor.h"

#include "glib_ptr.h"

#include <chrono>

namespace tessra::bench {

namespace {

// What snapshot() calls to know that the monitor has caught up; the library never calls it.
constexpr const char *kMarker = "org.freedesktop.DBus.GetId";

} // namespace

// start() sets monitor_ as its last step, so after a start() that failed or never ran there is
// nothing here to undo.
BusMonitor::~BusMonitor() {
    if (monitor_ == nullptr)
        return;
    g_dbus_connection_remove_filter(monitor_, filter_);
    g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
    g_object_unref(monitor_);
}

// Opens a second connection to the same bus and turns it into a monitor of the method calls that
// watched sends. The pointer to watched is kept without taking a reference, and snapshot() makes
// its marker call through it.
bool BusMonitor::start(const std::string &address, GDBusConnection *watched, GError **error) {
    const char *sender = g_dbus_connection_get_unique_name(watched);
    if (sender == nullptr) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                            "the watched connection has no unique name");
        return false;
    }
    GDBusConnection *monitor = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    if (monitor == nullptr)
        return false;
    g_dbus_connection_set_exit_on_close(monitor, FALSE);
    watched_ = watched;
    // Installed before the connection becomes a monitor: from then on it must send nothing,
    // so every message is taken here and none reaches GDBus's own dispatch.
    filter_ = g_dbus_connection_add_filter(monitor, on_message, this, nullptr);
    // For a unique name of :1.5 the rule reads type='method_call',sender=':1.5', so replies,
    // signals and other clients' calls are not matched.
    const std::string rule = std::string("type='method_call',sender='") + sender + "'";
    const char *rules[] = {rule.c_str(), nullptr};
    tessra::VariantPtr reply(g_dbus_connection_call_sync(
        monitor, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, error));
    // monitor_ is still null here, so the destructor would skip this connection; the filter and
    // the connection are released on the spot.
    if (!reply) {
        g_dbus_connection_remove_filter(monitor, filter_);
        g_dbus_connection_close_sync(monitor, nullptr, nullptr);
        g_object_unref(monitor);
        watched_ = nullptr;
        return false;
    }
    monitor_ = monitor;
    return true;
}

// GDBus runs filters on its worker thread, hence the mutex around the counts. A filter owns the
// message it is given: returning it passes it on, while unreferencing it and returning null ends
// its way here.
GDBusMessage *BusMonitor::on_message(GDBusConnection * /*connection*/, GDBusMessage *message,
                                     gboolean incoming, gpointer self) {
    auto &monitor = *static_cast<BusMonitor *>(self);
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    // The BecomeMonitor call itself and its reply go their usual way.
    if (!incoming || type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)
        return message;
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        const char *interface = g_dbus_message_get_interface(message);
        const char *member = g_dbus_message_get_member(message);
        const std::string name =
            std::string(interface != nullptr ? interface : "") + "." + (member ? member : "");
        std::lock_guard<std::mutex> lock(monitor.mutex_);
        // Markers are counted apart, so the calls snapshot() makes itself never show up in calls_.
        if (name == kMarker)
            ++monitor.markers_;
        else
            ++monitor.calls_[name];
        monitor.seen_.notify_all();
    }
    g_object_unref(message);
    return nullptr;
}

// Sends a marker call over the watched connection and waits until the filter has seen it; the bus
// keeps one sender's messages in order, so calls sent earlier are counted by then. With markers_
// at 2, it waits for 3.
bool BusMonitor::snapshot(std::map<std::string, uint64_t> *calls) {
    if (monitor_ == nullptr)
        return false;
    uint64_t wanted = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read before the call, since the filter may count the marker before the reply arrives.
        // The lock ends with this block because the filter needs it meanwhile.
        wanted = markers_ + 1;
    }
    tessra::VariantPtr reply(g_dbus_connection_call_sync(
        watched_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    std::unique_lock<std::mutex> lock(mutex_);
    // After five seconds without the marker the counts are still copied out, but the result is
    // false.
    const bool caught_up =
        seen_.wait_for(lock, std::chrono::seconds(5), [&] { return markers_ >= wanted; });
    *calls = calls_;
    return reply && caught_up;
}

// A count going from 10 to 26 over 8 rounds gives 2.0; names whose count did not grow are left
// out.
std::map<std::string, double> calls_between(const std::map<std::string, uint64_t> &before,
                                            const std::map<std::string, uint64_t> &after,
                                            int rounds) {
    std::map<std::string, double> out;
    for (const auto &[name, count] : after) {
        const auto old = before.find(name);
        const uint64_t base = old != before.end() ? old->second : 0;
        if (count > base && rounds > 0)
            out[name] = static_cast<double>(count - base) / rounds;
    }
    return out;
}

} // namespace tessra::bench
