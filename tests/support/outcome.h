// SPDX-License-Identifier: MIT
// What a call of the library reported, taken out of its GError: the record the tests compare,
// and a redraw that returns it.
#pragma once

#include "tessra.h"

#include <gio/gio.h>

#include <string>

namespace tessra_test {

// What one call reported.
struct Outcome {
    bool failed = false;
    GQuark domain = 0;
    int code = 0;
    std::string message;

    bool unavailable() const {
        return failed && domain == g_quark_from_static_string("Tessra-Error") &&
               code == TESSRA_ERROR_SERVICE_UNAVAILABLE;
    }
    // A failure an application can act on: a domain it knows (the library's own, GIO's or
    // D-Bus's) and a message that says something.
    bool clear() const {
        return failed && !message.empty() &&
               (domain == g_quark_from_static_string("Tessra-Error") || domain == G_IO_ERROR ||
                domain == G_DBUS_ERROR);
    }
    std::string describe() const {
        if (!failed)
            return "ok";
        return std::string(g_quark_to_string(domain)) + " " + std::to_string(code) + ": " + message;
    }
};

// Takes the error out of its location, which is left empty for the next call.
inline Outcome take(GError *&error) {
    Outcome o;
    if (error != nullptr) {
        o.failed = true;
        o.domain = error->domain;
        o.code = error->code;
        o.message = error->message;
        g_clear_error(&error);
    }
    return o;
}

inline Outcome redraw() {
    GError *error = nullptr;
    tessra_redraw(&error);
    return take(error);
}

} // namespace tessra_test
