// SPDX-License-Identifier: MIT
// A private message bus for tests and demos: a dbus-daemon of type "system" with a generated
// configuration that allows everything, listening in a temporary directory. The daemon's
// error output goes on to the process's, without its notice about the descriptor limit.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>
#include <thread>

namespace tessra::virtcam {

class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus(); // stops
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Starts the daemon and waits for its address. The daemon is also ended when the thread
    // that started it ends, so start it from a thread that lives as long as the bus.
    bool start(GError **error);
    // Ends the daemon by its pid (SIGTERM, then SIGKILL if it lingers) and removes the
    // temporary files. Idempotent.
    void stop();

    bool running() const { return pid_ > 0; }
    const std::string &address() const { return address_; }
    pid_t pid() const { return pid_; }

private:
    void remove_files();
    pid_t pid_ = -1;
    std::string address_;
    std::string dir_;
    std::thread errors_; // passes the daemon's error output on (see private_bus.cpp)
};

} // namespace tessra::virtcam
