// SPDX-License-Identifier: MIT
#include "backend.h"

#include "error.h"

namespace tessra {
namespace {

// Routes rendering calls to one backend through a table of functions that all callers in the
// process share. select_backend() picks the table for the settings and install_backend() copies it
// in; until that has succeeded once, each wrapper below only sets an error and returns nothing,
// null or 0. Nothing here locks, so installing must not overlap with other calls.
backend_ops table = {};
int backend_initialized = 0;
int buffer_is_fd = 0;

constexpr const char *uninitialized = "Backend functionality is uninitialized!";

// The guard in front of every use of the table, whose slots are null until an install; the caller
// chooses the message.
bool ready(GError **error, const char *message) {
    if (backend_initialized)
        return true;
    set_error_literal(error, TESSRA_ERROR_BACKEND, message);
    return false;
}

} // namespace

void select_backend(const tessra_settings &settings, GError **error) {
    switch (settings.backend) {
    case TESSRA_BACKEND_OPENGLES:
        install_backend(opengles_backend_ops(), 1, error);
        return;
    case TESSRA_BACKEND_OPEN:
        install_backend(open_backend_ops(), 0, error);
        return;
    case TESSRA_BACKEND_CAIRO:
        install_backend(cairo_backend_ops(), 0, error);
        return;
    }
    // Reached only by a value that matches no case, since each case returns. The backend installed
    // before, if any, stays in use.
    set_error_literal(error, TESSRA_ERROR_BACKEND, "Unknown backend submitted!");
}

void install_backend(const backend_ops &ops, int is_fd, GError **error) {
    // A table with an empty slot is never installed, so that a table that was complete
    // before stays callable.
    if (!ops.adjust_size || !ops.create_data || !ops.pre_render || !ops.post_render ||
        !ops.initialize || !ops.cleanup) {
        set_error_literal(error, TESSRA_ERROR_BACKEND, "Initialization of backend failed!");
        return;
    }
    // Copied by value, so ops need not outlive the call. The flag describes this table's buffers
    // and has to change along with it.
    table = ops;
    buffer_is_fd = is_fd;
    backend_initialized = 1;
}

void backend_adjust_size(int32_t *width, int32_t *height, GError **error) {
    if (ready(error, uninitialized))
        table.adjust_size(width, height, error);
}

BackendDataPtr backend_create_data(GError **error) {
    // Null can mean that no backend is installed, in which case error is set here.
    return ready(error, uninitialized) ? table.create_data(error) : nullptr;
}

void *backend_pre_render(OverlayContext *context, BackendBuffer buffer, double scale,
                         GError **error) {
    return ready(error, uninitialized) ? table.pre_render(context, buffer, scale, error) : nullptr;
}

void backend_post_render(OverlayContext *context, BackendBuffer buffer, GError **error) {
    if (ready(error, "Failed to execute backend post-render operation"))
        table.post_render(context, buffer, error);
}

void backend_initialize(GError **error) {
    if (ready(error, "Failed to execute backend initialize operation"))
        table.initialize(error);
}

void backend_cleanup(GError **error) {
    if (ready(error, "Failed to execute backend cleanup operation"))
        table.cleanup(error);
}

// 0 stands both for a backend whose buffers are no descriptors and for none installed; only the
// second sets error.
int backend_buffer_is_fd(GError **error) {
    return ready(error, uninitialized) ? buffer_is_fd : 0;
}

} // namespace tessra
