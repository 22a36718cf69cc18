// SPDX-License-Identifier: MIT
// The tessra-virtcam daemon as a process of its own on a private bus, its output and error
// output read through pipes.
#pragma once

#include "glib_ptr.h"

#include <glib.h>

#include <string>
#include <vector>

namespace tessra_test {

class DaemonProcess {
public:
    // Starts `program --private-bus extra...` and reads the first line of its output (the bus
    // address; 30 s at most between two of its characters). `env`: its environment (null: this
    // process's); `setup` runs in the child before the daemon does.
    DaemonProcess(const std::string &program, const std::vector<std::string> &extra,
                  gchar **env = nullptr, GSpawnChildSetupFunc setup = nullptr,
                  gpointer setup_data = nullptr);
    // Kills it if it still runs.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    const std::string &first_line() const { return first_line_; }
    // The bus address of the first line; empty when it names none.
    std::string address() const;
    GPid pid() const { return pid_; }
    // The next line of its output or error output; empty after 10 s without one.
    std::string read_line() { return line_of(stdout_.get(), 10000); }
    std::string error_line() { return line_of(stderr_.get(), 10000); }
    // Whatever of its error output can be read now; all of it once it has ended.
    std::string read_errors();
    int error_fd() const { return stderr_.get(); }
    // Sends `signal` and waits for its end; its exit status. With a `timeout_ms`, -1 when it
    // has not ended by then (it is killed with the object).
    int end(int signal, int timeout_ms = -1);

private:
    static std::string line_of(int fd, int timeout_ms);

    GPid pid_ = -1;
    tessra::UniqueFd stdout_;
    tessra::UniqueFd stderr_;
    std::string first_line_;
};

} // namespace tessra_test
