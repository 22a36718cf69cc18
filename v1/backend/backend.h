// SPDX-License-Identifier: MIT
// The backend table: six operations filled by the selected backend, reached only through
// the guarded calls below.
#pragma once

#include "overlay_context.h"
#include "tessra.h"

namespace tessra {

struct backend_ops {
    void (*adjust_size)(int32_t *width, int32_t *height, GError **error);
    BackendDataPtr (*create_data)(GError **error);
    void *(*pre_render)(OverlayContext *context, BackendBuffer buffer, double scale,
                        GError **error);
    void (*post_render)(OverlayContext *context, BackendBuffer buffer, GError **error);
    void (*initialize)(GError **error);
    void (*cleanup)(GError **error);
};

const backend_ops &cairo_backend_ops();
const backend_ops &opengles_backend_ops();
const backend_ops &open_backend_ops();

// Fills the table for the settings' backend kind. Nothing ever empties the table again.
void select_backend(const tessra_settings &settings, GError **error);
// The second half of the selection: installs `ops`, which must fill every slot.
void install_backend(const backend_ops &ops, int buffer_is_fd, GError **error);

void backend_adjust_size(int32_t *width, int32_t *height, GError **error);
BackendDataPtr backend_create_data(GError **error);
void *backend_pre_render(OverlayContext *context, BackendBuffer buffer, double scale,
                         GError **error);
void backend_post_render(OverlayContext *context, BackendBuffer buffer, GError **error);
void backend_initialize(GError **error);
void backend_cleanup(GError **error);
// 1 when the selected backend takes buffers as descriptors; 0 (and an error) when no
// backend is selected.
int backend_buffer_is_fd(GError **error);

} // namespace tessra
