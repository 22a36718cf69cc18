/* SPDX-License-Identifier: MIT */
/*
 * A minimal application built against an installed Tessra: it connects to the camera, puts
 * one overlay on every stream, draws it once and cleans up. Exits with 0 when the overlay
 * was drawn on at least one stream without an error.
 *
 * It has the library's syslog lines copied to its standard error, as the guide says, and
 * names a backend that does not exist, which the library only logs.
 */
#include <tessra.h>

#include <stdio.h>
#include <syslog.h>

static int renders = 0;

static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y, (void)user_data;
    if (context != NULL && width > 0 && height > 0)
        renders++;
}

static int fail(const char *what, GError *error) {
    fprintf(stderr, "consumer: %s%s%s\n", what, error != NULL ? ": " : "",
            error != NULL ? error->message : "");
    g_clear_error(&error);
    tessra_cleanup();
    return 1;
}

int main(void) {
    GError *error = NULL;

    openlog(NULL, LOG_PERROR, LOG_USER); /* syslog lines also go to stderr */
    tessra_set_backend("Cairo");         /* logged: the names are lower case */

    tessra_settings settings;
    tessra_init_tessra_settings(&settings);
    settings.render_cb = render;
    tessra_init(&settings, &error);
    if (error != NULL)
        return fail("init", error);

    tessra_overlay_data data;
    tessra_init_overlay_data(&data);
    data.width = 320;
    data.height = 180;
    if (tessra_create_overlay(&data, NULL, &error) < 0)
        return fail("create overlay", error);

    tessra_redraw(&error);
    if (error != NULL)
        return fail("redraw", error);
    if (renders == 0)
        return fail("the overlay was drawn on no stream", NULL);

    tessra_cleanup();
    printf("consumer: drew %d times\n", renders);
    return 0;
}
