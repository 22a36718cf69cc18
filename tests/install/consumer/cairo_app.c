/* SPDX-License-Identifier: MIT */
/*
 * A cairo application built against an installed Tessra as the README and the guide say: a
 * 4-bit palette mask over every stream, drawn with the helpers of tessra-cairo.h. Exits with
 * 0 when the mask was drawn on at least one stream without an error.
 */
#include <tessra-cairo.h>
#include <tessra.h>

#include <cairo.h>
#include <stdio.h>

static int renders = 0;

static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    double w = 0, h = 0;
    (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y, (void)user_data;
    tessra_cairo_overlay_size(context, width, height, &w, &h);
    if (tessra_cairo_set_palette_index(context, TESSRA_CS_PALETTE_4BIT, 1)) {
        cairo_rectangle(context, 0, 0, w, h);
        cairo_fill(context);
        renders++;
    }
}

static int fail(const char *what, GError *error) {
    fprintf(stderr, "cairo_app: %s%s%s\n", what, error != NULL ? ": " : "",
            error != NULL ? error->message : "");
    g_clear_error(&error);
    tessra_cleanup();
    return 1;
}

int main(void) {
    GError *error = NULL;
    tessra_settings settings;
    tessra_overlay_data data;

    tessra_init_tessra_settings(&settings);
    settings.render_cb = render;
    tessra_init(&settings, &error);
    if (error != NULL)
        return fail("init", error);

    tessra_init_overlay_data(&data);
    data.width = 320;
    data.height = 180;
    data.color_space = TESSRA_CS_PALETTE_4BIT;
    if (tessra_create_overlay(&data, NULL, &error) < 0)
        return fail("create overlay", error);
    tessra_redraw(&error);
    if (error != NULL)
        return fail("redraw", error);
    if (renders == 0)
        return fail("the mask was drawn on no stream", NULL);
    tessra_cleanup();
    printf("cairo_app: drew %d times\n", renders);
    return 0;
}
