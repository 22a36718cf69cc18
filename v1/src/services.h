// SPDX-License-Identifier: MIT
// The camera's two services as the library meets them on the system bus: their names, paths,
// interfaces and error names, the proxies shared by the modules, and the calls that hand out a
// descriptor.
#pragma once

#include "glib_ptr.h"

#include <gio/gio.h>

#include <cstdint>

namespace tessra::services {

inline constexpr const char *graphics_name = "com.vorn.Graphics2";
inline constexpr const char *graphics_path = "/com/vorn/Graphics2";
inline constexpr const char *graphics_interface = "com.vorn.Graphics2.Overlay";
inline constexpr const char *stream_path = "/com/vorn/Graphics2/Stream";
inline constexpr const char *object_manager_interface = "org.freedesktop.DBus.ObjectManager";

inline constexpr const char *overlay_name = "com.vorn.Overlay2";
inline constexpr const char *factory_path = "/com/vorn/Overlay2";
inline constexpr const char *factory_interface = "com.vorn.Overlay2.Factory";
inline constexpr const char *overlay_interface = "com.vorn.Overlay2.Overlay";
inline constexpr const char *properties_interface = "org.freedesktop.DBus.Properties";

inline constexpr const char *error_no_such_stream = "com.vorn.Overlay2.Error.NoSuchStream";
inline constexpr const char *error_wait = "com.vorn.Overlay2.Error.Wait";

} // namespace tessra::services

namespace tessra {

// The process-wide proxy for the graphics service's overlay interface, made on first use and
// cached. Borrowed: valid until drop_graphics_proxy().
GDBusProxy *get_graphics_proxy(GError **error);
void drop_graphics_proxy();

// A new proxy for the overlay service's factory (the caller owns it).
GDBusProxy *make_factory_proxy(GError **error);

// A D-Bus reply of another type than the method's is a failed call like any other: the reply
// is dropped and `error` says what came (G_IO_ERROR_INVALID_DATA).
void expect_reply_type(VariantPtr &reply, const char *type, const char *method, GError **error);

// Calls `method` of the graphics service (no arguments, a "(h)" reply) and takes the one
// descriptor its handle names in the reply's fd list. A failed call drops the cached graphics
// proxy. Returns the descriptor (the caller owns it), or -1: with `error` set when the call
// failed, without when the handle names no descriptor of the list (`handle` and `count` then
// say what came, for the caller to report in its own words).
int call_for_descriptor(const char *method, int32_t *handle, int32_t *count, GError **error);

// Whether `error` is the remote D-Bus error `name`.
bool is_remote_error(const GError *error, const char *name);

} // namespace tessra
