// SPDX-License-Identifier: MIT
#include "private_bus.h"

#include "glib_ptr.h"

#include <errno.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tessra::virtcam {

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 3000;

std::string make_config(const std::string &dir) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>system</type>\n"
           "  <listen>unix:dir=" +
           dir +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_type=\"method_call\"/>\n"
           "    <allow send_type=\"signal\"/>\n"
           "    <allow send_type=\"method_return\"/>\n"
           "    <allow send_type=\"error\"/>\n"
           "    <allow receive_type=\"method_call\"/>\n"
           "    <allow receive_type=\"signal\"/>\n"
           "    <allow receive_type=\"method_return\"/>\n"
           "    <allow receive_type=\"error\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// Reads the first line the daemon prints; false on timeout or end of output.
bool read_line(int fd, std::string &line, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    line.clear();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return false;
        pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char c;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
    }
}

// Passes the daemon's error output on to ours, line by line, until the daemon ends, without
// one line. dbus-daemon running as root raises its descriptor limit to 65536 on every start,
// whatever its configuration says (its <limit> elements do not change that), and where the
// hard limit is lower and may not be raised, as in most containers, it says so:
// "Failed to set fd limit to 65536: Operation not permitted". The bus works all the same with
// the limit it has (the tests and the virtual camera need a few descriptors), so that line is
// noise, printed by every test and every start of the virtual camera.
void forward_errors(int fd) {
    FILE *in = fdopen(fd, "r");
    if (in == nullptr) {
        close(fd);
        return;
    }
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, in) >= 0) {
        if (std::strstr(line, "Failed to set fd limit") == nullptr) {
            std::fputs(line, stderr);
            std::fflush(stderr);
        }
    }
    std::free(line);
    std::fclose(in);
}

// In the child: the daemon ends with the thread that started it, so that a process that dies
// without stopping its bus leaves no daemon behind.
void end_with_parent(gpointer) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

} // namespace

PrivateBus::~PrivateBus() {
    stop();
}

bool PrivateBus::start(GError **error) {
    if (running())
        return true;
    CharPtr dir(g_dir_make_tmp("virtcam-bus-XXXXXX", error));
    if (!dir)
        return false;
    dir_ = dir.get();
    CharPtr config_path(g_build_filename(dir_.c_str(), "bus.conf", nullptr));
    const std::string config = make_config(dir_);
    if (!g_file_set_contents(config_path.get(), config.c_str(), -1, error)) {
        remove_files();
        return false;
    }
    const std::string config_arg = std::string("--config-file=") + config_path.get();
    const char *argv[] = {"dbus-daemon", "--nofork", config_arg.c_str(), "--print-address=1",
                          nullptr};
    GPid pid = 0;
    int out = -1;
    int err = -1;
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<char **>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                     G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_CLOEXEC_PIPES),
            end_with_parent, nullptr, &pid, nullptr, &out, &err, error)) {
        remove_files();
        return false;
    }
    pid_ = pid;
    errors_ = std::thread(forward_errors, err);
    UniqueFd output(out);
    std::string line;
    if (!read_line(output.get(), line, kStartTimeoutMs) || line.empty()) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                            "dbus-daemon did not print its address");
        stop();
        return false;
    }
    address_ = line;
    return true;
}

void PrivateBus::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
        int status = 0;
        for (;;) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR))
                break;
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        pid_ = -1;
    }
    // The daemon is gone, so its error output ends.
    if (errors_.joinable())
        errors_.join();
    address_.clear();
    remove_files();
}

void PrivateBus::remove_files() {
    if (dir_.empty())
        return;
    if (GDir *d = g_dir_open(dir_.c_str(), 0, nullptr)) {
        while (const char *name = g_dir_read_name(d)) {
            CharPtr path(g_build_filename(dir_.c_str(), name, nullptr));
            g_unlink(path.get());
        }
        g_dir_close(d);
    }
    g_rmdir(dir_.c_str());
    dir_.clear();
}

} // namespace tessra::virtcam
