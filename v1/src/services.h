// SPDX-License-Identifier: MIT
// The camera's two services as the library meets them on the system bus: their names, paths,
// interfaces, error names and command-channel error codes, the proxies shared by the modules, and
// the calls that hand out a descriptor.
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

// The "code" of an error reply on the overlay service's command channel.
inline constexpr int32_t code_malformed = 1001; // not JSON, not an object, or larger than accepted
inline constexpr int32_t code_unknown_method = 1002; // "method" missing, not a string, or not known
inline constexpr int32_t code_bad_params = 1003; // "params" or a member missing or of a wrong type
inline constexpr int32_t code_no_such_overlay = 1004; // "overlayId" names no overlay
inline constexpr int32_t code_unknown_buffer = 1005;  // "buffer" not handed out, or submitted
inline constexpr int32_t code_no_buffer_now = 1006;   // "no buffer available now"
inline constexpr int32_t code_no_buffer_yet = 1007;   // the same meaning, the second code for it

// Whether a getBuffer refusal only says there is no buffer to draw into at the moment.
inline bool is_no_buffer_code(int32_t code) {
    return code == code_no_buffer_now || code == code_no_buffer_yet;
}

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
