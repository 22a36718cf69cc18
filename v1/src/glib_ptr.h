// SPDX-License-Identifier: MIT
// Owners for the GLib, GIO, jansson and cairo objects the library holds, and for descriptors.
#pragma once

#include <cairo.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <jansson.h>
#include <unistd.h>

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

using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using VariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
template <typename T>
using ObjectPtr = std::unique_ptr<T, GObjectDeleter>;
using CharPtr = std::unique_ptr<char, GFreeDeleter>;
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;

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

private:
    int fd_ = -1;
};

} // namespace tessra
