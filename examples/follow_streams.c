/* SPDX-License-Identifier: MIT */
/*
 * follow_streams: keeps drawing while the camera's streams come and go.
 *
 *   follow_streams [SECONDS]   runs for SECONDS (default: until interrupted)
 *
 * Streams appear and disappear while an application runs: a client starts or stops a video
 * stream, the camera's graphics service restarts. The library follows them by itself, on the
 * application's GLib main loop: a new stream is offered to the stream-select callback and, if
 * taken, drawn at once; a stream that ends takes its overlays with it; while the graphics
 * service is away, tessra_redraw() fails with TESSRA_ERROR_SERVICE_UNAVAILABLE, and when it is
 * back the library finds the streams again and draws them. The application only has to keep
 * its main loop running and carry on.
 *
 * This example draws a label with each stream's id and resolution in its top-right corner,
 * leaves JPEG (snapshot) streams alone, and prints what it sees:
 *   select: camera 1, 1280x720, jpeg: no     the stream-select callback's answers
 *   stream 5 (camera 2, 640x480): drawn       a stream drawn that was not drawn before
 *   stream 1: gone                            a stream no longer drawn
 *   camera: away / camera: back               the graphics service left or came back
 */
#include <tessra.h>

#include <cairo.h>
#include <glib-unix.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

enum { LABEL_WIDTH = 560, LABEL_HEIGHT = 80, MAX_STREAMS = 64 };

static const char *type_name(int type) {
    static const char *const names[] = {"jpeg", "h264", "h265", "ycbcr", "vout", "other"};
    return type >= 0 && type < (int)G_N_ELEMENTS(names) ? names[type] : "unknown";
}

/* The stream-select callback: asked once for every stream the library finds, at start and
 * whenever the camera adds one. It sees the stream's properties but not its id. */
static int select_stream(int camera, int width, int height, int rotation, int mirrored,
                         int stream_type) {
    int take = stream_type != TESSRA_STREAM_JPEG;
    (void)rotation, (void)mirrored;
    printf("select: camera %d, %dx%d, %s: %s\n", camera, width, height, type_name(stream_type),
           take ? "yes" : "no");
    return take;
}

/* The streams drawn in this round of redraws and in the one before. */
typedef struct {
    tessra_stream_info streams[MAX_STREAMS];
    int count;
} stream_set;

static stream_set drawn_now, drawn_before;

static int find(const stream_set *set, int stream_id) {
    for (int i = 0; i < set->count; ++i)
        if (set->streams[i].stream_id == stream_id)
            return i;
    return -1;
}

static void remember(stream_set *set, const tessra_stream_info *stream) {
    if (find(set, stream->stream_id) < 0 && set->count < MAX_STREAMS)
        set->streams[set->count++] = *stream;
}

static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    cairo_t *cr = context;
    char text[64];
    (void)overlay_id, (void)pos_type, (void)x, (void)y, (void)width, (void)height;
    (void)user_data;

    /* The stream record is only valid during the call: keep a copy. */
    remember(&drawn_now, stream);

    cairo_set_source_rgb(cr, 0.1, 0.2, 0.45);
    cairo_paint(cr);
    g_snprintf(text, sizeof text, "stream %d: %dx%d %s", stream->stream_id, stream->width,
               stream->height, type_name(stream->stream_type));
    cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 34);
    cairo_move_to(cr, 24, 54);
    cairo_show_text(cr, text);
}

/* Compares this round's streams with the last round's and says what changed. */
static void report_changes(void) {
    for (int i = 0; i < drawn_now.count; ++i) {
        const tessra_stream_info *s = &drawn_now.streams[i];
        if (find(&drawn_before, s->stream_id) < 0)
            printf("stream %d (camera %d, %dx%d): drawn\n", s->stream_id, s->camera, s->width,
                   s->height);
    }
    for (int i = 0; i < drawn_before.count; ++i)
        if (find(&drawn_now, drawn_before.streams[i].stream_id) < 0)
            printf("stream %d: gone\n", drawn_before.streams[i].stream_id);
    drawn_before = drawn_now;
}

static gboolean tick(gpointer user_data) {
    static gboolean away = FALSE;
    GError *error = NULL;
    (void)user_data;

    drawn_now.count = 0;
    tessra_redraw(&error);
    if (g_error_matches(error, TESSRA_ERROR, TESSRA_ERROR_SERVICE_UNAVAILABLE)) {
        /* Nothing to do but wait: the library notices the service's return itself. */
        if (!away)
            printf("camera: away\n");
        away = TRUE;
    } else {
        if (away)
            printf("camera: back\n");
        away = FALSE;
        if (error != NULL)
            fprintf(stderr, "follow_streams: redraw: %s\n", error->message);
    }
    g_clear_error(&error);
    /* While the camera is away nothing is drawn, and every stream is reported gone. */
    report_changes();
    fflush(stdout);
    return G_SOURCE_CONTINUE;
}

static gboolean quit(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 0;
    GError *error = NULL;

    tessra_settings settings;
    tessra_init_tessra_settings(&settings);
    settings.render_cb = render;
    settings.stream_select_cb = select_stream;
    tessra_init(&settings, &error);
    if (error != NULL) {
        fprintf(stderr, "follow_streams: cannot start: %s\n", error->message);
        g_error_free(error);
        tessra_cleanup();
        return 1;
    }

    tessra_overlay_data data;
    tessra_init_overlay_data(&data);
    data.pos_type = TESSRA_POS_TOPRIGHT;
    data.width = LABEL_WIDTH;
    data.height = LABEL_HEIGHT;
    if (tessra_create_overlay(&data, NULL, &error) < 0) {
        fprintf(stderr, "follow_streams: cannot create the label: %s\n", error->message);
        g_error_free(error);
        tessra_cleanup();
        return 1;
    }

    /* Redraw twice a second. The camera's changes arrive on this same main loop, between the
     * redraws. */
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    tick(NULL);
    g_timeout_add(500, tick, NULL);
    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    if (seconds > 0)
        g_timeout_add_seconds((guint)seconds, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);

    tessra_cleanup();
    return 0;
}
