/* SPDX-License-Identifier: MIT */
/*
 * virtcam_load: a load on a running camera for measuring the camera's own cost. One ARGB32
 * overlay of WIDTHxHEIGHT stream pixels on every stream, redrawn COUNT times (the open
 * backend, one byte written a redraw), then one line on stdout:
 * "redraws=N draws=D seconds=S late=L", where D counts the render callbacks (one buffer
 * drawn and submitted on one stream each) and L the redraws that started behind their time.
 *
 *   virtcam_load WIDTH HEIGHT COUNT [RATE]
 *
 * Without RATE (or with 0) it redraws as fast as the library goes; with RATE it redraws
 * RATE times a second, each redraw at its own time from the start (start + i / RATE), so a
 * late redraw does not push the ones after it back.
 */
#include <tessra.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned char mark;
static long draws;

static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y, (void)user_data;
    if (width > 0 && height > 0) {
        ((unsigned char *)context)[0] = mark;
        ++draws;
    }
}

/* A whole number from `text` in [min, max], or -1 when it is not one. */
static long parse_number(const char *text, long min, long max) {
    char *end = NULL;
    const long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < min || value > max)
        return -1;
    return value;
}

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: virtcam_load WIDTH HEIGHT COUNT [RATE]\n");
        return 2;
    }
    const long width = parse_number(argv[1], 1, 8192), height = parse_number(argv[2], 1, 8192);
    const long count = parse_number(argv[3], 0, 1000000000L);
    const long rate = argc == 5 ? parse_number(argv[4], 0, 10000) : 0;
    if (width < 0 || height < 0 || count < 0 || rate < 0) {
        fprintf(stderr, "virtcam_load: WIDTH and HEIGHT are 1 to 8192, COUNT 0 or more and RATE "
                        "0 to 10000 (redraws a second)\n");
        return 2;
    }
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
        data.width = (gint32)width;
        data.height = (gint32)height;
        data.scale_to_stream = FALSE;
        tessra_create_overlay(&data, &overlay, &error);
    }
    const gint64 start = g_get_monotonic_time();
    long late = 0;
    for (long i = 0; i < count && error == NULL; ++i) {
        if (rate > 0) {
            const gint64 due = start + (gint64)(i * (1e6 / (double)rate));
            const gint64 now = g_get_monotonic_time();
            if (now < due)
                g_usleep((gulong)(due - now));
            else if (now > due + (gint64)(1e6 / (double)rate))
                ++late;
        }
        mark = (unsigned char)i;
        tessra_redraw(&error);
    }
    if (error != NULL) {
        fprintf(stderr, "virtcam_load: %s\n", error->message);
        g_error_free(error);
        tessra_cleanup();
        return 1;
    }
    printf("redraws=%ld draws=%ld seconds=%.3f late=%ld\n", count, draws,
           (g_get_monotonic_time() - start) / 1e6, late);
    tessra_cleanup();
    return 0;
}
