// Small owners for GLib, GIO, jansson and cairo objects and for file descriptors, local to the
// virtual camera.
#pragma once

#include <cairo.h>
#include <gio/gio.h>
#include <jansson.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

namespace tessra::virtcam {

struct GObjectDeleter {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantDeleter {
    void operator()(GVariant *p) const { g_variant_unref(p); }
};
struct GErrorDeleter {
    void operator()(GError *p) const { g_error_free(p); }
};
struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
struct JsonDeleter {
    void operator()(json_t *p) const { json_decref(p); }
};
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

template <typename T>
using ObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using VariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using CharPtr = std::unique_ptr<char, GFreeDeleter>;
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;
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

// A move-only file descriptor owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace tessra::virtcam
