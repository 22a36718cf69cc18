/* SPDX-License-Identifier: MIT */
/* A small application written against tessra.h in strict C99: every record, enumeration
 * and callback type is used as an application would use it. */
#include "tessra.h"

#include <stddef.h>
#include <stdio.h>

/* Takes the public C interface through one complete session, using callbacks that do little more
   than fit the expected signatures. abi_c_application prepares the settings, registers the
   callbacks, initialises the library, then creates, places, resizes and destroys one overlay
   before cleaning up. The overlay id it returns is what the test checks. The size array stands
   apart from that session: no function here reads it, and its order must match the C++ list it is
   compared with. */
static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    (void)context, (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y;
    (void)width, (void)height, (void)user_data;
}

static void synced(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   const tessra_timestamp *timestamp, void *user_data) {
    (void)timestamp;
    render(context, overlay_id, stream, pos_type, x, y, width, height, user_data);
}

/* Position type, coordinates and size are in-out parameters, changed through the pointers. The
   size is halved from the value passed in, with integer division: 32 becomes 16, and 33 would also
   become 16. */
static void adjust(int overlay_id, const tessra_stream_info *stream, tessra_pos_type *pos_type,
                   float *x, float *y, int *width, int *height, void *user_data) {
    (void)overlay_id, (void)stream, (void)user_data;
    *pos_type = TESSRA_POS_SOURCE_PIXELS;
    *x = 1.0f;
    *y = 2.0f;
    *width = *width / 2;
    *height = *height / 2;
}

/* Gives 1 only for camera 1 with a type other than JPEG; a JPEG stream on camera 1, or any stream
   on another camera, gives 0. */
static int select_stream(int camera, int width, int height, int rotation, int mirrored,
                         int stream_type) {
    (void)width, (void)height, (void)rotation, (void)mirrored;
    return camera == 1 && stream_type != TESSRA_STREAM_JPEG;
}

/* Record sizes and field offsets, as C sees them; the C++ test compares them with its own. */
size_t abi_c_sizes[] = {
    sizeof(tessra_settings),
    sizeof(tessra_overlay_data),
    sizeof(tessra_stream_info),
    sizeof(tessra_timestamp),
    sizeof(tessra_palette_color),
    offsetof(tessra_palette_color, pixelate),
    offsetof(tessra_overlay_data, scale_to_stream),
    offsetof(tessra_settings, backend),
    sizeof(tessra_backend),
    sizeof(tessra_color_space),
};

int abi_c_application(void) {
    tessra_settings settings;
    tessra_overlay_data data;
    /* The fourth value is alpha and the fifth is pixelate, as the layout checks in the C++ test
       confirm. */
    tessra_palette_color color = {255, 0, 0, 255, 0};
    GError *error = NULL;
    int id;

    /* Must come before the assignments below: the struct starts out uninitialised, and filling in
       defaults later could overwrite the chosen callbacks and backend. */
    tessra_init_tessra_settings(&settings);
    settings.render_cb = render;
    settings.adjustment_cb = adjust;
    settings.stream_select_cb = select_stream;
    settings.backend = TESSRA_BACKEND_OPEN;
    /* The timestamped callback is registered only through this setter, while the other three are
       given both in the settings and by setter, with the same functions each time. */
    tessra_set_synced_render_callback(synced);
    tessra_set_render_callback(render);
    tessra_set_adjustment_callback(adjust);
    tessra_set_stream_select_callback(select_stream);
    tessra_enable_cpu_mem_sync(TRUE);
    tessra_set_backend("cairo");

    tessra_init(&settings, &error);
    /* The error pointer starts as NULL, so a non-NULL value here means initialisation failed. The
       -1 returned then cannot be confused with the id of 1 the test expects. */
    if (error != NULL) {
        fprintf(stderr, "tessra_init: %s\n", error->message);
        g_error_free(error);
        return -1;
    }
    tessra_init_overlay_data(&data);
    data.anchor = TESSRA_ANCHOR_CENTER;
    data.color_space = TESSRA_CS_PALETTE_4BIT;
    id = tessra_create_overlay(&data, NULL, NULL);
    tessra_set_overlay_position(id, TESSRA_POS_BOTTOMRIGHT, 0.0f, 0.0f, NULL);
    tessra_set_overlay_size(id, 32, 32, NULL);
    tessra_set_palette_color(0, &color, NULL);
    (void)tessra_get_number_of_palette_colors();
    (void)tessra_is_backend_supported(TESSRA_BACKEND_OPENGLES);
    /* The overlay is destroyed while the library is still initialised; id is a plain integer, so
       it can be returned after cleanup. */
    tessra_destroy_overlay(id, NULL);
    tessra_cleanup();
    return id;
}
