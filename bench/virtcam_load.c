/* SPDX-License-Identifier: MIT */
/*
 * virtcam_load: a load on a running camera for measuring the camera's own cost. One ARGB32
 * overlay of WIDTHxHEIGHT stream pixels on every stream, redrawn COUNT times as fast as the
 * library goes (the open backend, one byte written a redraw), then one line on stdout:
 * "redraws=N seconds=S".
 *
 *   virtcam_load WIDTH HEIGHT COUNT
 */
#include <tessra.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned char mark;

static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y, (void)user_data;
    if (width > 0 && height > 0)
        ((unsigned char *)context)[0] = mark;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: virtcam_load WIDTH HEIGHT COUNT\n");
        return 2;
    }
    const int width = atoi(argv[1]), height = atoi(argv[2]), count = atoi(argv[3]);
    GError *error = NULL;
    tessra_settings settings;
    tessra_init_tessra_settings(&settings);
    settings.render_cb = render;
    settings.backend = TESSRA_BACKEND_OPEN;
    tessra_init(&settings, &error);
    if (error == NULL) {
        static int overlay;
        tessra_overlay_data data;
        tessra_init_overlay_data(&data);
        data.width = width;
        data.height = height;
        data.scale_to_stream = FALSE;
        tessra_create_overlay(&data, &overlay, &error);
    }
    const gint64 start = g_get_monotonic_time();
    for (int i = 0; i < count && error == NULL; ++i) {
        mark = (unsigned char)i;
        tessra_redraw(&error);
    }
    if (error != NULL) {
        fprintf(stderr, "virtcam_load: %s\n", error->message);
        g_error_free(error);
        tessra_cleanup();
        return 1;
    }
    printf("redraws=%d seconds=%.3f\n", count, (g_get_monotonic_time() - start) / 1e6);
    tessra_cleanup();
    return 0;
}
