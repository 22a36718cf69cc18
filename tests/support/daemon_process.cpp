// SPDX-License-Identifier: MIT
#include "daemon_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessra_test {

// Starts a program on a private bus, keeps the read ends of its output pipes, and takes the first
// line it prints as the source of the address. Construction blocks until that line ends, the pipe
// closes or 30 seconds pass without a byte. The child is reaped by end() or, failing that, killed
// by the destructor.
DaemonProcess::DaemonProcess(const std::string &program, const std::vector<std::string> &extra,
                             gchar **env, GSpawnChildSetupFunc setup, gpointer setup_data) {
    std::vector<std::string> args = {program, "--private-bus"};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers borrow from args, which must stay unchanged until the spawn.
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int out = -1;
    int errors = -1;
    tessra::ErrorPtr err;
    // Without G_SPAWN_DO_NOT_REAP_CHILD, the later waitpid calls would have no child to wait for.
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<char **>(argv.data()), env,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES), setup,
            setup_data, &pid_, nullptr, &out, &errors, tessra::out(err))) {
        ADD_FAILURE() << tessra::error_text(err);
        return;
    }
    stdout_.reset(out);
    stderr_.reset(errors);
    first_line_ = line_of(stdout_.get(), 30000);
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string DaemonProcess::address() const {
    // Splits at the first '=' only: "A=b=c" gives "b=c".
    const size_t eq = first_line_.find('=');
    return eq == std::string::npos ? std::string() : first_line_.substr(eq + 1);
}

// Reads single bytes so that nothing after the newline is consumed; the timeout restarts for each
// byte.
std::string DaemonProcess::line_of(int fd, int timeout_ms) {
    std::string line;
    char c;
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) == 1 && read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

// Blocks until every write end of the pipe is closed.
std::string DaemonProcess::read_errors() {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(stderr_.get(), buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// Returns the raw wait status, to be decoded with WIFEXITED and the like; a negative timeout waits
// without limit.
int DaemonProcess::end(int signal, int timeout_ms) {
    kill(pid_, signal);
    int status = -1;
    if (timeout_ms < 0) {
        waitpid(pid_, &status, 0);
    } else {
        const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (g_get_monotonic_time() > deadline)
                return -1;
            g_usleep(20000);
        }
    }
    // The reaped pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    return status;
}

} // namespace tessra_test
