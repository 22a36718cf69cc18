/* SPDX-License-Identifier: MIT */
/*
 * virtcam_load: a load on a running camera for measuring the camera's own cost. One ARGB32
 * overlay of WIDTHxHEIGHT stream pixels on every stream, redrawn COUNT times (the open
 * backend, one byte written a redraw), then one line on stdout:
 * "redraws=N draws=D seconds=S late=L", where D counts the render callbacks (one buffer
 * drawn and submitted on one stream each) and L the redraws that started behind their time.
 *
 *   virtcam_load [--times] WIDTH HEIGHT COUNT [RATE]
 *
 * Without RATE (or with 0) it redraws as fast as the library goes; with RATE it redraws
 * RATE times a second, each redraw at its own time from the start (start + i / RATE), so a
 * late redraw does not push the ones after it back.
 *
 * With --times the line ends with the time each redraw took as the application sees it, in
 * microseconds: " redraw_us_median=M redraw_us_p95=P redraw_us_max=X timed=T". On one stream
 * a redraw is one getBuffer and submitBuffer exchange, from the request for the buffer to
 * the camera's answer to its submission, with the render callback (one byte written) between
 * them. The first redraw, which makes the camera's overlay, is left out; at most the first
 * 1,000,000 after it are timed.
 */
#include <tessra.h>

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

enum { max_timed = 1000000 };

static int compare_times(const void *a, const void *b) {
    const gint64 x = *(const gint64 *)a, y = *(const gint64 *)b;
    return (x > y) - (x < y);
}

/* The nearest-rank quantile `q` (0 to 1) of `count` sorted times, in microseconds. */
static gint64 quantile(const gint64 *sorted, long count, double q) {
    long rank = (long)(q * (double)count + 0.999999);
    if (rank < 1)
        rank = 1;
    return sorted[rank > count ? count - 1 : rank - 1];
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
    const int times = argc > 1 && strcmp(argv[1], "--times") == 0;
    if (times)
        --argc, ++argv;
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: virtcam_load [--times] WIDTH HEIGHT COUNT [RATE]\n");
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
    gint64 *taken = NULL;
    long timed = 0;
    if (times)
        taken = g_new(gint64, count > max_timed ? max_timed : (count > 0 ? count : 1));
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
        const gint64 before = g_get_monotonic_time();
        tessra_redraw(&error);
        if (taken != NULL && i > 0 && timed < max_timed)
            taken[timed++] = g_get_monotonic_time() - before;
    }
    if (error != NULL) {
        fprintf(stderr, "virtcam_load: %s\n", error->message);
        g_error_free(error);
        g_free(taken);
        tessra_cleanup();
        return 1;
    }
    printf("redraws=%ld draws=%ld seconds=%.3f late=%ld", count, draws,
           (g_get_monotonic_time() - start) / 1e6, late);
    if (taken != NULL && timed > 0) {
        qsort(taken, (size_t)timed, sizeof *taken, compare_times);
        printf(" redraw_us_median=%" G_GINT64_FORMAT " redraw_us_p95=%" G_GINT64_FORMAT
               " redraw_us_max=%" G_GINT64_FORMAT " timed=%ld",
               quantile(taken, timed, 0.5), quantile(taken, timed, 0.95), taken[timed - 1], timed);
    }
    printf("\n");
    g_free(taken);
    tessra_cleanup();
    return 0;
}
