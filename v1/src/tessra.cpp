// SPDX-License-Identifier: MIT
// The exported functions: argument checks at the boundary, the library's state and its
// lifecycle.
#include <glib.h>

// The functions of the public header are the only ones the library exports.
#pragma GCC visibility push(default)
#include "tessra.h"
#pragma GCC visibility pop

#include "backend.h"
#include "error.h"
#include "factory.h"
#include "glib_ptr.h"
#include "numeric.h"
#include "overlay.h"
#include "palette.h"
#include "redraw.h"
#include "services.h"
#include "settings.h"
#include "stream.h"

#include <cstring>

using namespace tessra;

namespace {

// 0 while the camera's graphics service is gone.
int service_available = 1;
// The watch on the graphics service's bus name.
guint watcher_id = 0;
// The watch on the overlay service's bus name.
guint overlay_watcher_id = 0;

// Refuses a call from inside a callback that runs under a lock the call needs: the lock is
// not recursive, so the call would wait for ever.
bool called_from_callback(const char *function, unsigned needs, GError **error) {
    if ((callback_held_locks() & needs) == 0)
        return false;
    set_error(error, TESSRA_ERROR_INVALID_ARGUMENT,
              "%s() can not be called from %s: the callback runs under the library's locks",
              function, callback_name());
    return true;
}

void on_name_appeared(GDBusConnection * /*connection*/, const gchar *name, const gchar * /*owner*/,
                      gpointer /*user_data*/) {
    if (service_available)
        return;
    TESSRA_LOG(LOG_WARNING, "%s appeared", name);
    ErrorPtr error;
    init_streams(out(error));
    if (error) {
        TESSRA_LOG(LOG_ERR, "Failed to initialize streams: %s", error->message);
        return;
    }
    // The service is back once its streams are listed. A pair that fails in the redraw that
    // ends the listing is tried again at the next redraw, like any failed pair; it must not
    // keep the whole service unavailable.
    ErrorPtr redraw_error;
    list_and_redraw(out(error), out(redraw_error));
    if (error) {
        TESSRA_LOG(LOG_ERR, "Failed to list streams: %s", error->message);
        return;
    }
    if (redraw_error)
        TESSRA_LOG(LOG_ERR, "Failed to redraw streams: %s", redraw_error->message);
    service_available = 1;
}

void on_name_vanished(GDBusConnection * /*connection*/, const gchar *name, gpointer /*user_data*/) {
    TESSRA_LOG(LOG_WARNING, "%s vanished", name);
    service_available = 0;
    cleanup_streams();
    overlay_release_service_state();
}

// The overlay service went away, or came (back) under another owner: its overlays are gone
// with it, and every context still made with the old one is made anew at the next redraw.
void on_overlay_service_appeared(GDBusConnection * /*connection*/, const gchar * /*name*/,
                                 const gchar *owner, gpointer /*user_data*/) {
    auto lock = stream_lock();
    overlay_retire_other_owners(owner);
}

void on_overlay_service_vanished(GDBusConnection * /*connection*/, const gchar *name,
                                 gpointer /*user_data*/) {
    TESSRA_LOG(LOG_WARNING, "%s vanished", name);
    auto lock = stream_lock();
    overlay_retire_all();
}

bool check_service_available(GError **error) {
    if (service_available)
        return true;
    set_error_literal(error, TESSRA_ERROR_SERVICE_UNAVAILABLE, "Overlay service is not available");
    return false;
}

// The position checks shared by tessra_create_overlay() and tessra_set_overlay_position().
// A NaN coordinate is no position at all and is refused with the same message.
bool check_position(tessra_pos_type pos_type, float x, float y, GError **error) {
    if (pos_type == TESSRA_POS_RELATIVE && !(x >= -1.0f && x <= 1.0f && y >= -1.0f && y <= 1.0f)) {
        set_error(error, TESSRA_ERROR_INVALID_ARGUMENT, "Invalid position x=%f y=%f",
                  static_cast<double>(x), static_cast<double>(y));
        return false;
    }
    if (pos_type == TESSRA_POS_SOURCE_PIXELS && !(x >= 0.0f && y >= 0.0f)) {
        set_error(error, TESSRA_ERROR_INVALID_ARGUMENT, "Invalid position x=%d y=%d",
                  truncate_to_int32(x), truncate_to_int32(y));
        return false;
    }
    return true;
}

bool check_size(int width, int height, GError **error) {
    if (width < 0 || height < 0) {
        set_error(error, TESSRA_ERROR_INVALID_ARGUMENT, "Invalid size width=%d height=%d", width,
                  height);
        return false;
    }
    return true;
}

bool check_palette_index(int index, GError **error) {
    if (index < 0 || index >= palette_get_size()) {
        set_error(error, TESSRA_ERROR_INVALID_ARGUMENT, "Invalid palette color index, %d", index);
        return false;
    }
    return true;
}

void set_no_overlay(GError **error, int overlay_id) {
    set_error(error, TESSRA_ERROR_INVALID_ARGUMENT, "No overlay exists with the id: %d",
              overlay_id);
}

} // namespace

extern "C" {

void tessra_init_tessra_settings(tessra_settings *settings) {
    if (settings == nullptr)
        return;
    settings->render_cb = nullptr;
    settings->adjustment_cb = nullptr;
    settings->stream_select_cb = nullptr;
    settings->backend = TESSRA_BACKEND_CAIRO;
}

void tessra_init(const tessra_settings *settings, GError **error) {
    if (called_from_callback("tessra_init", held_stream_list | held_registry, error))
        return;
    // A second initialisation would drop every overlay of the first while their ids went on
    // counting; the application cleans up first.
    if (factory_registry_exists()) {
        set_error_literal(error, TESSRA_ERROR_INVALID_ARGUMENT,
                          "The library is already initialized: call tessra_cleanup() first");
        return;
    }
    overlay_watch_command_channel();
    set_stream_changed_hook(redraw_changed_stream);

    // The caller's record, or the settings stored by the setters.
    tessra_settings record = settings != nullptr ? *settings : stored_settings();

    // The OpenGL ES backend always synchronises manually; a later failure keeps this.
    if (record.backend == TESSRA_BACKEND_OPENGLES)
        set_manual_dma_sync(1);

    // Exactly one of the two render callbacks.
    if ((record.render_cb != nullptr) == (synced_render_cb() != nullptr)) {
        set_error_literal(error, TESSRA_ERROR_INVALID_ARGUMENT,
                          "At least one render callback must be provided, but not both");
        return;
    }

    if (!tessra_is_backend_supported(record.backend)) {
        set_error_literal(error, TESSRA_ERROR_INVALID_ARGUMENT,
                          "Unavailable backend selected in application");
        return;
    }

    // The stream list and the resolution cache; camera 1 must answer.
    ErrorPtr local;
    init_streams(out(local));
    if (local) {
        cleanup_streams();
        g_propagate_error(error, local.release());
        return;
    }

    // The command channel, the protocol version and the default palette. What this step and
    // the one before built stays until tessra_cleanup().
    palette_init(out(local));
    if (local) {
        g_propagate_error(error, local.release());
        return;
    }

    // From here on the record is the settings in force.
    store_settings(record);

    // The backend, selected and set up.
    select_backend(record, out(local));
    if (!local)
        backend_initialize(out(local));
    if (local) {
        g_propagate_error(error, local.release());
        return;
    }

    factory_create_registry();

    // The listing ends with a redraw; its errors are not the caller's.
    list_and_redraw(out(local), nullptr);
    local.reset();

    service_available = 1;

    // Last, the watches on the services' names.
    if (watcher_id == 0)
        watcher_id = g_bus_watch_name(G_BUS_TYPE_SYSTEM, services::graphics_name,
                                      G_BUS_NAME_WATCHER_FLAGS_NONE, on_name_appeared,
                                      on_name_vanished, nullptr, nullptr);
    if (overlay_watcher_id == 0)
        overlay_watcher_id = g_bus_watch_name(
            G_BUS_TYPE_SYSTEM, services::overlay_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            on_overlay_service_appeared, on_overlay_service_vanished, nullptr, nullptr);
}

void tessra_cleanup(void) {
    if (callback_held_locks() != held_none) {
        TESSRA_LOG(LOG_ERR,
                   "tessra_cleanup() can not be called from %s: the callback runs under the "
                   "library's locks; nothing was cleaned up",
                   callback_name());
        return;
    }
    if (watcher_id != 0)
        g_bus_unwatch_name(watcher_id);
    watcher_id = 0;
    if (overlay_watcher_id != 0)
        g_bus_unwatch_name(overlay_watcher_id);
    overlay_watcher_id = 0;

    palette_free();
    cleanup_streams();
    overlay_release_service_state();
    factory_destroy_registry();

    ErrorPtr local;
    backend_cleanup(out(local));
    if (local)
        log_message(LOG_ERR, "Error cleaning up backend: %s\n", local->message);
}

void tessra_reload_streams(GError **error) {
    if (called_from_callback("tessra_reload_streams", held_stream_list, error))
        return;
    clear_streams();
    // One location for both: a failed listing returns before its redraw.
    list_and_redraw(error, error);
}

void tessra_redraw(GError **error) {
    if (called_from_callback("tessra_redraw", held_stream_list, error))
        return;
    if (!check_service_available(error))
        return;
    // A stream that went away while it was drawn is no failure of the redraw; any other
    // error of the same pass is.
    ErrorPtr local;
    bool only_no_such_stream = false;
    redraw_all(out(local), &only_no_such_stream);
    if (local && !only_no_such_stream)
        g_propagate_error(error, local.release());
}

void tessra_init_overlay_data(tessra_overlay_data *data) {
    if (data == nullptr)
        return;
    data->anchor = TESSRA_ANCHOR_TOPLEFT;
    data->pos_type = TESSRA_POS_RELATIVE;
    data->x = 0.0f;
    data->y = 0.0f;
    data->width = 256;
    data->height = 256;
    data->z_order = 0;
    data->color_space = TESSRA_CS_ARGB32;
    data->scale_to_stream = TRUE;
}

int tessra_create_overlay(const tessra_overlay_data *data, void *user_data, GError **error) {
    if (called_from_callback("tessra_create_overlay", held_registry, error))
        return -1;
    if (!check_service_available(error))
        return -1;
    if (data == nullptr) {
        set_error_literal(error, TESSRA_ERROR_INVALID_ARGUMENT, "No overlay data specified");
        return -1;
    }
    if (!check_position(data->pos_type, data->x, data->y, error) ||
        !check_size(data->width, data->height, error))
        return -1;
    return factory_add_overlay(*data, user_data, palette_get_changed_mask(nullptr), error);
}

void tessra_destroy_overlay(int overlay_id, GError **error) {
    if (called_from_callback("tessra_destroy_overlay", held_stream_list | held_registry, error))
        return;
    factory_destroy_overlay(overlay_id);
    tessra_redraw(error);
}

void tessra_set_overlay_position(int overlay_id, tessra_pos_type pos_type, float x, float y,
                                 GError **error) {
    if (called_from_callback("tessra_set_overlay_position", held_registry, error))
        return;
    if (!check_position(pos_type, x, y, error))
        return;
    if (!factory_set_position(overlay_id, pos_type, x, y))
        set_no_overlay(error, overlay_id);
}

void tessra_set_overlay_size(int overlay_id, int width, int height, GError **error) {
    if (called_from_callback("tessra_set_overlay_size", held_registry, error))
        return;
    if (!check_size(width, height, error))
        return;
    if (!factory_set_size(overlay_id, width, height))
        set_no_overlay(error, overlay_id);
}

int tessra_get_max_resolution_width(int camera, GError **error) {
    int32_t width = 0, height = 0;
    return lookup_source_resolution(camera, &width, &height, error) ? width : -1;
}

int tessra_get_max_resolution_height(int camera, GError **error) {
    int32_t width = 0, height = 0;
    return lookup_source_resolution(camera, &width, &height, error) ? height : -1;
}

gboolean tessra_is_backend_supported(tessra_backend backend) {
    return backend == TESSRA_BACKEND_CAIRO || backend == TESSRA_BACKEND_OPENGLES ||
           backend == TESSRA_BACKEND_OPEN;
}

int tessra_get_number_of_palette_colors(void) {
    return palette_get_size();
}

void tessra_get_palette_color(int index, tessra_palette_color *color, GError **error) {
    if (!check_palette_index(index, error))
        return;
    if (color == nullptr) {
        set_error_literal(error, TESSRA_ERROR_INVALID_ARGUMENT, "Output parameter can not be NULL");
        return;
    }
    palette_get_color(index, color, error);
}

void tessra_set_palette_color(int index, const tessra_palette_color *color, GError **error) {
    if (!check_palette_index(index, error))
        return;
    if (color == nullptr) {
        set_error_literal(error, TESSRA_ERROR_INVALID_ARGUMENT, "No color specified");
        return;
    }
    // Changes travel to the service as bits of a 64-bit mask; a higher entry could not be
    // sent, so it cannot be changed either.
    if (index >= palette_max_changeable) {
        set_error(error, TESSRA_ERROR_INVALID_ARGUMENT,
                  "Palette color index %d can not be changed: only entries 0 to %d reach the "
                  "service",
                  index, palette_max_changeable - 1);
        return;
    }
    palette_set_color(index, *color, error);
}

void tessra_set_backend(const char *name) {
    if (name == nullptr)
        return;
    if (std::strcmp(name, "opengles") == 0)
        store_backend(TESSRA_BACKEND_OPENGLES);
    else if (std::strcmp(name, "open") == 0)
        store_backend(TESSRA_BACKEND_OPEN);
    else if (std::strcmp(name, "cairo") == 0)
        store_backend(TESSRA_BACKEND_CAIRO);
    else
        TESSRA_LOG(LOG_ERR, "Attempting to set unsupported backend: %s", name);
}

void tessra_set_render_callback(tessra_render_cb cb) {
    store_render_callback(cb);
}

void tessra_set_synced_render_callback(tessra_synced_render_cb cb) {
    store_synced_render_callback(cb);
}

void tessra_set_adjustment_callback(tessra_adjustment_cb cb) {
    store_adjustment_callback(cb);
}

void tessra_set_stream_select_callback(tessra_stream_select_cb cb) {
    store_stream_select_callback(cb);
}

void tessra_enable_cpu_mem_sync(gboolean enable) {
    set_manual_dma_sync(enable == 0 ? 1 : 0);
}

} // extern "C"
