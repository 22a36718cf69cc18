// SPDX-License-Identifier: MIT
// Every D-Bus method call that one connection sends, seen from a monitor connection on the
// same bus: the calls to the camera's services and those to the bus itself (match rules,
// name owners, property loading of proxies), which the camera's record cannot show.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tessra::bench {

class BusMonitor {
public:
    BusMonitor() = default;
    ~BusMonitor();
    BusMonitor(const BusMonitor &) = delete;
    BusMonitor &operator=(const BusMonitor &) = delete;

    // Watches the method calls sent by `watched` (a connection on the bus at `address`).
    bool start(const std::string &address, GDBusConnection *watched, GError **error);
    bool running() const { return monitor_ != nullptr; }

    // The calls seen so far, by "interface.member" (after every call `watched` sent before
    // this one has reached the monitor). False when the monitor did not catch up in time.
    bool snapshot(std::map<std::string, uint64_t> *calls);

private:
    static GDBusMessage *on_message(GDBusConnection *connection, GDBusMessage *message,
                                    gboolean incoming, gpointer self);

    GDBusConnection *monitor_ = nullptr;
    GDBusConnection *watched_ = nullptr;
    guint filter_ = 0;
    std::mutex mutex_;
    std::condition_variable seen_;
    std::map<std::string, uint64_t> calls_;
    uint64_t markers_ = 0;
};

// Calls counted in `after` and not in `before`, per round, with the marker calls left out.
std::map<std::string, double> calls_between(const std::map<std::string, uint64_t> &before,
                                            const std::map<std::string, uint64_t> &after,
                                            int rounds);

} // namespace tessra::bench
