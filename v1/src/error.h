// SPDX-License-Identifier: MIT
// The library's error domain, and the helpers that set, gather and log errors.
#pragma once

#include "glib_ptr.h"
#include "tessra.h"

#include <glib.h>
#include <syslog.h>

namespace tessra {

GQuark error_quark();

void set_error(GError **error, tessra_error code, const char *format, ...) G_GNUC_PRINTF(3, 4);
void set_error_literal(GError **error, tessra_error code, const char *message);

// Gathers the errors of one pass: the first error moves into `gathered` unchanged; every later
// one prefixes the gathered message with its own and "; ". Takes ownership of `error`.
void merge_error(GError **gathered, GError *error);

// Writes one line to syslog. log_function() starts it with "<function>(): ".
void log_message(int priority, const char *format, ...) G_GNUC_PRINTF(2, 3);
void log_function(int priority, const char *function, const char *format, ...) G_GNUC_PRINTF(3, 4);

} // namespace tessra

#define TESSRA_LOG(priority, ...) ::tessra::log_function((priority), __func__, __VA_ARGS__)
