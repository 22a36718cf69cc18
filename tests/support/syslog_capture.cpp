// SPDX-License-Identifier: MIT
#include "syslog_capture.h"

#include <glib.h>
#include <syslog.h>

#include <cstdarg>
#include <mutex>

namespace tessra_test {
namespace {

// The syslog entry points below format each message into one in-memory list, guarded by this mutex
// because threads may log concurrently; readers get a copy and walk it unlocked.
std::mutex lines_mutex;
// Callers hold lines_mutex while they use the reference.
std::vector<SyslogLine> &lines() {
    static std::vector<SyslogLine> captured;
    return captured;
}

void capture(int priority, const char *format, va_list args) {
    char *text = g_strdup_vprintf(format, args);
    {
        std::lock_guard<std::mutex> lock(lines_mutex);
        // LOG_PRI drops the facility bits: LOG_DAEMON | LOG_ERR (24 | 3 = 27) is stored as 3.
        lines().push_back({LOG_PRI(priority), text});
    }
    g_free(text);
}

} // namespace

std::vector<SyslogLine> syslog_lines() {
    std::lock_guard<std::mutex> lock(lines_mutex);
    return lines();
}

void clear_syslog() {
    std::lock_guard<std::mutex> lock(lines_mutex);
    lines().clear();
}

bool syslog_has(int priority, const std::string &text) {
    // No lock here: syslog_lines() takes the mutex, which is not recursive.
    for (const SyslogLine &line : syslog_lines()) {
        if (line.priority == priority && line.text == text)
            return true;
    }
    return false;
}

} // namespace tessra_test

extern "C" {

void vsyslog(int priority, const char *format, va_list args) {
    tessra_test::capture(priority, format, args);
}

void syslog(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    tessra_test::capture(priority, format, args);
    va_end(args);
}

// With _FORTIFY_SOURCE, glibc's headers route syslog() here, so capturing the plain name alone
// would miss those calls.
void __syslog_chk(int priority, int /*flag*/, const char *format, ...) {
    va_list args;
    va_start(args, format);
    tessra_test::capture(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int /*flag*/, const char *format, va_list args) {
    tessra_test::capture(priority, format, args);
}

} // extern "C"
