// SPDX-License-Identifier: MIT
// Set-up shared by every fuzz target, and stand-ins for syslog: the library logs what it
// refuses, and a fuzz run would otherwise write millions of lines to the system log.
#include "fuzz_support.h"

#include "tessra.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" {

void syslog(int, const char *, ...) {}
void vsyslog(int, const char *, va_list) {}
// The names that _FORTIFY_SOURCE turns the two calls into.
void __syslog_chk(int, int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list) {}

int LLVMFuzzerInitialize(int *, char ***) {
    // There is no bus: a D-Bus lookup that misses its cache must fail at once, before any GIO
    // call has looked for the system bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    // As in the test suite: a GLib critical (a wrong GVariant type read, say) is a finding.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    return 0;
}

} // extern "C"

namespace tessra_fuzz {

void fail(const char *file, int line, const char *what) {
    std::fprintf(stderr, "%s:%d: expectation failed: %s\n", file, line, what);
    std::abort();
}

bool is_library_error(const GError *error, int code, const char *prefix) {
    return error != nullptr && error->domain == TESSRA_ERROR && error->code == code &&
           g_str_has_prefix(error->message, prefix);
}

} // namespace tessra_fuzz
