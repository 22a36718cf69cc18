/* SPDX-License-Identifier: MIT */
/*
 * render_cost_app: an application of known cost, for the virtual camera's cost figures.
 *
 *   render_cost_app SLEEP_MS PERIOD_MS FRAMES
 *
 * Makes one 64x64 overlay, then redraws it FRAMES times, one redraw every PERIOD_MS on a
 * fixed schedule (a late redraw does not push the later ones back), with a render callback
 * that sleeps SLEEP_MS before it draws. Removes its overlay and exits 0; 1 on an error.
 */
#include <tessra.h>

#include <cairo.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long sleep_ms;

static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    cairo_t *cr = context;
    (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y, (void)user_data;
    if (sleep_ms > 0) {
        struct timespec pause = {sleep_ms / 1000, (sleep_ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    cairo_set_source_rgba(cr, 1.0, 0.5, 0.0, 0.8);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
}

static void add_ms(struct timespec *t, long ms) {
    t->tv_sec += ms / 1000;
    t->tv_nsec += (ms % 1000) * 1000000L;
    if (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        t->tv_sec += 1;
    }
}

int main(int argc, char **argv) {
    GError *error = NULL;
    if (argc != 4) {
        fprintf(stderr, "usage: render_cost_app SLEEP_MS PERIOD_MS FRAMES\n");
        return 1;
    }
    sleep_ms = atol(argv[1]);
    const long period_ms = atol(argv[2]);
    const long frames = atol(argv[3]);

    tessra_settings settings;
    tessra_init_tessra_settings(&settings);
    settings.render_cb = render;
    settings.backend = TESSRA_BACKEND_CAIRO;
    tessra_init(&settings, &error);
    tessra_overlay_data data;
    tessra_init_overlay_data(&data);
    data.width = 64;
    data.height = 64;
    int id = error == NULL ? tessra_create_overlay(&data, NULL, &error) : -1;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long i = 0; error == NULL && i < frames; ++i) {
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) != 0) {
        }
        tessra_redraw(&error);
        add_ms(&next, period_ms);
    }
    if (error == NULL && id >= 0)
        tessra_destroy_overlay(id, &error);
    if (error != NULL) {
        fprintf(stderr, "render_cost_app: %s\n", error->message);
        g_error_free(error);
        tessra_cleanup();
        return 1;
    }
    tessra_cleanup();
    return 0;
}
