// SPDX-License-Identifier: MIT
// An application that draws once and leaves without tessra_cleanup(), as many do: it returns
// from main() or calls exit(). Usage: exit_app cairo|open|opengles return|exit
// It prints "drawn N" (N renders) into stdout's buffer, which only a clean exit flushes.
#include "tessra.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int renders = 0;

static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    (void)context, (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y;
    (void)width, (void)height, (void)user_data;
    ++renders;
}

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    tessra_settings settings;
    tessra_init_tessra_settings(&settings);
    settings.render_cb = render;
    if (strcmp(argv[1], "open") == 0)
        settings.backend = TESSRA_BACKEND_OPEN;
    else if (strcmp(argv[1], "opengles") == 0)
        settings.backend = TESSRA_BACKEND_OPENGLES;

    GError *error = NULL;
    tessra_init(&settings, &error);
    if (error != NULL) {
        fprintf(stderr, "init: %s\n", error->message);
        return 3;
    }
    tessra_overlay_data data;
    tessra_init_overlay_data(&data);
    data.width = 64;
    data.height = 32;
    data.scale_to_stream = FALSE;
    if (tessra_create_overlay(&data, NULL, &error) < 1) {
        fprintf(stderr, "create: %s\n", error->message);
        return 4;
    }
    tessra_redraw(&error);
    if (error != NULL) {
        // Without a driver that imports dma-bufs the OpenGL ES backend cannot draw; leaving
        // is what this application is about.
        printf("redraw: %s\n", error->message);
        g_clear_error(&error);
    }
    printf("drawn %d\n", renders);
    if (strcmp(argv[2], "exit") == 0)
        exit(0);
    return 0;
}
