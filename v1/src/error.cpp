// SPDX-License-Identifier: MIT
#include "error.h"

#include <gio/gio.h>

#include <cstdarg>

namespace tessra {

// Builds errors in one GLib domain, folds several into one and writes formatted lines to syslog.
// The setters and merge_error() accept a null location, so a caller that wants no details needs no
// check of its own.
GQuark error_quark() {
    return g_quark_from_static_string("Tessra-Error");
}

void set_error(GError **error, tessra_error code, const char *format, ...) {
    if (error == nullptr)
        return;
    va_list args;
    va_start(args, format);
    GError *e = g_error_new_valist(error_quark(), code, format, args);
    va_end(args);
    // Ownership of `e` passes to the caller's location, which must be empty: GLib warns about
    // overwriting an error that is already set.
    g_propagate_error(error, e);
}

void set_error_literal(GError **error, tessra_error code, const char *message) {
    g_set_error_literal(error, error_quark(), code, message);
}

void merge_error(GError **gathered, GError *error) {
    if (error == nullptr)
        return;
    // Like GLib's own functions, a caller may pass no location: the error is dropped.
    if (gathered == nullptr) {
        g_error_free(error);
        return;
    }
    if (*gathered == nullptr) {
        *gathered = error;
        return;
    }
    // Errors "a", "b" and "c" merged in that order read "c; b; a", under the domain and code of
    // "a".
    g_prefix_error(gathered, "%s; ", error->message);
    g_error_free(error);
}

namespace {

void write_log(int priority, const char *function, const char *format, va_list args) {
    // A "%m" in the format is expanded here from errno, so nothing that may change errno should
    // run before it.
    char *text = g_strdup_vprintf(format, args);
    if (function != nullptr)
        syslog(priority, "%s(): %s", function, text);
    else
        syslog(priority, "%s", text);
    g_free(text);
}

} // namespace

void log_message(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_log(priority, nullptr, format, args);
    va_end(args);
}

void log_function(int priority, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_log(priority, function, format, args);
    va_end(args);
}

} // namespace tessra
