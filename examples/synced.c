/* SPDX-License-Identifier: MIT */
/*
 * synced: frame-synchronised rendering: every overlay buffer is drawn for one video frame.
 *
 *   synced [SECONDS]   runs for SECONDS (default: until interrupted)
 *
 * With the synced render callback the camera hands out each buffer together with the time of
 * the video frame it belongs to, and the library returns that time with the finished buffer,
 * so that the camera shows the drawing with that very frame. Use it when what you draw must
 * match the picture: a box around something that moves, a time stamp burnt into the frame.
 *
 * This example writes the frame time into a bar along the bottom-left corner of every stream,
 * with a marker that runs along the bar once a second, and redraws 25 times a second. At the
 * end it prints how many buffers it drew and the first and last frame times.
 *
 * The callbacks are set with the setter functions here, and tessra_init() gets no settings
 * record: it then uses what the setters stored.
 */
#include <tessra-cairo.h>
#include <tessra.h>

#include <cairo.h>
#include <glib-unix.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

enum { BAR_WIDTH = 720, BAR_HEIGHT = 96 };

static unsigned renders = 0;
static tessra_timestamp first_frame, last_frame;

static void synced_render(void *context, int overlay_id, const tessra_stream_info *stream,
                          tessra_pos_type pos_type, float x, float y, int width, int height,
                          const tessra_timestamp *frame, void *user_data) {
    cairo_t *cr = context;
    char text[64];
    double bar_width, bar_height;
    (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y, (void)user_data;

    if (renders++ == 0)
        first_frame = *frame;
    last_frame = *frame;

    /* The context is scaled to the stream: it draws in source pixels, and the bar is
     * BAR_WIDTH x BAR_HEIGHT of them on every stream. width and height are the bar's size on
     * this stream, in the stream's pixels; tessra_cairo_overlay_size() gives it in the
     * context's units (BAR_WIDTH x BAR_HEIGHT, or more where the size was rounded up). */
    tessra_cairo_overlay_size(context, width, height, &bar_width, &bar_height);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_paint(cr);

    /* The marker: where in its second the frame lies. */
    double fraction = (double)frame->usec / G_USEC_PER_SEC;
    cairo_set_source_rgb(cr, 1.0, 0.55, 0.0);
    cairo_rectangle(cr, 16 + fraction * (bar_width - 48), bar_height - 24, 16, 12);
    cairo_fill(cr);

    g_snprintf(text, sizeof text, "frame %" G_GINT64_FORMAT ".%06" G_GINT64_FORMAT " s", frame->sec,
               frame->usec);
    cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 40);
    cairo_move_to(cr, 16, 52);
    cairo_show_text(cr, text);
}

static gboolean tick(gpointer user_data) {
    GError *error = NULL;
    (void)user_data;
    tessra_redraw(&error);
    if (error != NULL) {
        fprintf(stderr, "synced: redraw: %s\n", error->message);
        g_clear_error(&error);
    }
    return G_SOURCE_CONTINUE;
}

static gboolean quit(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 0;
    GError *error = NULL;

    /* The synced callback replaces the plain one; there is one or the other, never both. */
    tessra_set_backend("cairo");
    tessra_set_synced_render_callback(synced_render);
    tessra_init(NULL, &error);
    if (error != NULL) {
        fprintf(stderr, "synced: cannot start: %s\n", error->message);
        g_error_free(error);
        tessra_cleanup();
        return 1;
    }

    tessra_overlay_data data;
    tessra_init_overlay_data(&data);
    data.pos_type = TESSRA_POS_BOTTOMLEFT;
    data.width = BAR_WIDTH;
    data.height = BAR_HEIGHT;
    if (tessra_create_overlay(&data, NULL, &error) < 0) {
        fprintf(stderr, "synced: cannot create the overlay: %s\n", error->message);
        g_error_free(error);
        tessra_cleanup();
        return 1;
    }

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    tick(NULL);
    g_timeout_add(40, tick, NULL);
    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    if (seconds > 0)
        g_timeout_add_seconds((guint)seconds, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);

    tessra_cleanup();
    printf("synced: %u buffers drawn, frame times %" G_GINT64_FORMAT ".%06" G_GINT64_FORMAT
           " s to %" G_GINT64_FORMAT ".%06" G_GINT64_FORMAT " s\n",
           renders, first_frame.sec, first_frame.usec, last_frame.sec, last_frame.usec);
    return 0;
}
