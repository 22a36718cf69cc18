// SPDX-License-Identifier: MIT
// Owners for the GLib, GIO, jansson and cairo objects the library and the virtual camera hold,
// for errors and for descriptors: the one owners header of the tree.
#pragma once

#include <cairo.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <jansson.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace tessra {

struct GErrorDeleter {
    void operator()(GError *e) const { g_error_free(e); }
};
struct GVariantDeleter {
    void operator()(GVariant *v) const { g_variant_unref(v); }
};
struct GObjectDeleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
struct JsonDeleter {
    void operator()(json_t *j) const { json_decref(j); }
};
struct CairoSurfaceDeleter {
    void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
    void operator()(cairo_t *c) const { cairo_destroy(c); }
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

// The owner of a type whose library is not among the above (GStreamer's, in the virtual
// camera's media): freed with `Free`.
template <typename T, auto Free>
struct FreeWith {
    void operator()(T *p) const { Free(p); }
};
template <typename T, auto Free>
using OwnedBy = std::unique_ptr<T, FreeWith<T, Free>>;

using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using VariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
template <typename T>
using ObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using CharPtr = std::unique_ptr<char, GFreeDeleter>;
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using MainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;
using MainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopDeleter>;
using SourcePtr = std::unique_ptr<GSource, GSourceDeleter>; // destroyed, then unreferenced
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

// Lets an ErrorPtr be passed where a GError ** is wanted: `call(..., out(error))`. The
// location it gives is always empty: it is for receiving an error, never for changing one
// (g_prefix_error on it does nothing).
class ErrorOut {
public:
    explicit ErrorOut(ErrorPtr &owner) : owner_(owner) {}
    ~ErrorOut() {
        if (raw_ != nullptr)
            owner_.reset(raw_);
    }
    ErrorOut(const ErrorOut &) = delete;
    ErrorOut &operator=(const ErrorOut &) = delete;
    operator GError **() { return &raw_; }

private:
    ErrorPtr &owner_;
    GError *raw_ = nullptr;
};
inline ErrorOut out(ErrorPtr &owner) {
    return ErrorOut(owner);
}
// The error's message, "" for none.
inline const char *error_text(const ErrorPtr &error) {
    return error ? error->message : "";
}
// Hands the error (if any) on to the caller's location, which may be null.
inline void propagate(ErrorPtr &error, GError **dest) {
    if (error)
        g_propagate_error(dest, error.release());
}

// A file descriptor with one owner; closed when the owner goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes the descriptor now for an owner that reports a failure: 0, or -1 with errno
    // set. The owner is empty afterwards either way: a descriptor whose close failed is gone
    // all the same, and closing its number again could close another file.
    [[nodiscard]] int close() {
        if (fd_ < 0)
            return 0;
        return ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

// A memory mapping (of a buffer, say) with one owner; unmapped when the owner goes.
class Mapping {
public:
    Mapping() = default;
    Mapping(void *address, size_t length) : address_(address), length_(length) {}
    ~Mapping() { (void)unmap(); }
    Mapping(Mapping &&other) noexcept
        : address_(std::exchange(other.address_, nullptr)),
          length_(std::exchange(other.length_, 0)) {}
    Mapping &operator=(Mapping &&other) noexcept {
        if (this != &other) {
            (void)unmap();
            address_ = std::exchange(other.address_, nullptr);
            length_ = std::exchange(other.length_, 0);
        }
        return *this;
    }
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;

    void *get() const { return address_; }
    size_t length() const { return length_; }
    bool valid() const { return address_ != nullptr; }
    // Unmaps now for an owner that reports a failure: 0, or -1 with errno set and the
    // mapping still held (nothing was unmapped).
    [[nodiscard]] int unmap() {
        if (address_ == nullptr)
            return 0;
        if (::munmap(address_, length_) != 0)
            return -1;
        address_ = nullptr;
        length_ = 0;
        return 0;
    }

private:
    void *address_ = nullptr;
    size_t length_ = 0;
};

} // namespace tessra
