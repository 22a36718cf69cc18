// SPDX-License-Identifier: MIT
// The virtual camera's owners: the library's owners header (glib_ptr.h), and the few owners
// only the camera needs beside it.
#pragma once

#include "glib_ptr.h"

#include <cairo.h>
#include <gio/gio.h>
#include <jansson.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

namespace tessra::virtcam {

using tessra::CairoPtr;
using tessra::CairoSurfacePtr;
using tessra::CharPtr;
using tessra::ErrorPtr;
using tessra::JsonPtr;
using tessra::ObjectPtr;
using tessra::UniqueFd;
using tessra::VariantPtr;

struct GMainContextDeleter {
    void operator()(GMainContext *p) const { g_main_context_unref(p); }
};
struct GMainLoopDeleter {
    void operator()(GMainLoop *p) const { g_main_loop_unref(p); }
};
struct GSourceDeleter {
    void operator()(GSource *p) const {
        g_source_destroy(p);
        g_source_unref(p);
    }
};
struct GDBusNodeInfoDeleter {
    void operator()(GDBusNodeInfo *p) const { g_dbus_node_info_unref(p); }
};
struct GKeyFileDeleter {
    void operator()(GKeyFile *p) const { g_key_file_unref(p); }
};
struct GOptionContextDeleter {
    void operator()(GOptionContext *p) const { g_option_context_free(p); }
};
struct GStrvDeleter {
    void operator()(gchar **p) const { g_strfreev(p); }
};

using MainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;
using MainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopDeleter>;
using SourcePtr = std::unique_ptr<GSource, GSourceDeleter>;
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GDBusNodeInfoDeleter>;
using KeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileDeleter>;
using OptionContextPtr = std::unique_ptr<GOptionContext, GOptionContextDeleter>;
using StrvPtr = std::unique_ptr<gchar *, GStrvDeleter>;

// Takes a variant that may be floating and holds a full reference to it.
inline VariantPtr adopt_variant(GVariant *v) {
    return VariantPtr(v ? g_variant_ref_sink(v) : nullptr);
}
// Takes a new reference to a variant held elsewhere.
inline VariantPtr share_variant(GVariant *v) {
    return VariantPtr(v ? g_variant_ref(v) : nullptr);
}

// Passes for a `GError **` and owns what lands there.
class ErrorOut {
public:
    ErrorOut() = default;
    ErrorOut(const ErrorOut &) = delete;
    ErrorOut &operator=(const ErrorOut &) = delete;
    ~ErrorOut() { g_clear_error(&error_); }
    GError **out() { return &error_; }
    GError *get() const { return error_; }
    explicit operator bool() const { return error_ != nullptr; }
    const char *message() const { return error_ ? error_->message : ""; }
    // Hands the error on to the caller's location (which may be null).
    void propagate(GError **dest) {
        g_propagate_error(dest, error_);
        error_ = nullptr;
    }

private:
    GError *error_ = nullptr;
};

} // namespace tessra::virtcam
