/* SPDX-License-Identifier: MIT */
/*
 * clock: a clock drawn with cairo on every stream of the camera, and a palette overlay
 * whose colour changes every second.
 *
 *   clock [SECONDS [RATE]]   runs for SECONDS (default, or 0: until interrupted), and redraws
 *                            RATE times a second (default: once, with the palette change)
 *
 * Sizes and positions are given for the camera source (1920x1080 on most cameras); the
 * library scales each overlay to every stream, and the cairo context it hands to the render
 * callback is scaled the same way, so the drawing code below works in source pixels. The
 * render callback's width and height are the size on the stream, in the stream's pixels;
 * tessra_cairo_overlay_size() (tessra-cairo.h) turns them into the overlay's size in the
 * context's units.
 *
 * The render callback only draws; the main loop's one-second timer changes the palette and
 * redraws, and the library calls the render callback once for every overlay on every stream.
 * With a RATE, a second timer redraws in between, as an application drawing moving things
 * at a video rate would.
 */
#include <tessra-cairo.h>
#include <tessra.h>

#include <cairo.h>
#include <glib-unix.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* The overlays' sizes in source pixels. The user data of each overlay tells the render
 * callback which one it draws. */
enum { CLOCK_WIDTH = 480, CLOCK_HEIGHT = 120, BADGE_SIZE = 160 };
static int clock_overlay, badge_overlay;

/* Palette entries used by the badge (4 bits: indices 0 to 15). The border keeps the camera's
 * default colour of its entry (white on the virtual camera); the fill is set every second. */
enum { BADGE_BORDER = 2, BADGE_FILL = 4 };

static void draw_clock(cairo_t *cr, double width, double height) {
    char text[32];
    time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    strftime(text, sizeof text, "%H:%M:%S", &local);

    /* A translucent box with a white frame... */
    cairo_set_source_rgba(cr, 0.0, 0.0, 0.0, 0.6);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1.0, 1.0, 1.0);
    cairo_set_line_width(cr, 6.0);
    cairo_rectangle(cr, 3, 3, width - 6, height - 6);
    cairo_stroke(cr);

    /* ...and the time in it. */
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, height * 0.6);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text, &extents);
    cairo_move_to(cr, (width - extents.width) / 2 - extents.x_bearing,
                  (height - extents.height) / 2 - extents.y_bearing);
    cairo_show_text(cr, text);
}

/* A palette overlay holds indices, not colours: tessra_cairo_set_palette_index() sets the
 * source and operator so that what is drawn next carries exactly that index in every pixel
 * (on a 4-bit overlay one alpha byte holds two pixels; see tessra-cairo.h). */
static void draw_badge(cairo_t *cr, double width, double height) {
    tessra_cairo_set_palette_index(cr, TESSRA_CS_PALETTE_4BIT, BADGE_BORDER);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    tessra_cairo_set_palette_index(cr, TESSRA_CS_PALETTE_4BIT, BADGE_FILL);
    cairo_rectangle(cr, 16, 16, width - 32, height - 32);
    cairo_fill(cr);
}

static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    cairo_t *cr = context;
    double own_width, own_height; /* the overlay's size in the context's units */
    (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y;
    tessra_cairo_overlay_size(context, width, height, &own_width, &own_height);
    if (user_data == &clock_overlay)
        draw_clock(cr, own_width, own_height);
    else
        draw_badge(cr, own_width, own_height);
}

static gboolean tick(gpointer user_data) {
    static const tessra_palette_color fills[] = {
        {255, 200, 0, 255, 0}, {0, 200, 255, 255, 0}, {120, 255, 80, 255, 0}};
    static unsigned count = 0;
    GError *error = NULL;
    (void)user_data;

    /* A new fill colour for the badge; it reaches every stream with the next redraw. */
    tessra_set_palette_color(BADGE_FILL, &fills[count++ % 3], &error);
    if (error != NULL) {
        fprintf(stderr, "clock: palette: %s\n", error->message);
        g_clear_error(&error);
    }
    tessra_redraw(&error);
    if (error != NULL) {
        fprintf(stderr, "clock: redraw: %s\n", error->message);
        g_clear_error(&error);
    }
    return G_SOURCE_CONTINUE;
}

static gboolean redraw(gpointer user_data) {
    GError *error = NULL;
    (void)user_data;
    tessra_redraw(&error);
    if (error != NULL) {
        fprintf(stderr, "clock: redraw: %s\n", error->message);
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
    int rate = argc > 2 ? atoi(argv[2]) : 1;
    GError *error = NULL;

    tessra_settings settings;
    tessra_init_tessra_settings(&settings);
    settings.render_cb = render;
    settings.backend = TESSRA_BACKEND_CAIRO;
    tessra_init(&settings, &error);
    if (error != NULL) {
        fprintf(stderr, "clock: cannot start: %s\n", error->message);
        g_error_free(error);
        tessra_cleanup();
        return 1;
    }

    /* The clock near the top-left corner of every stream, below the corner itself (where
     * the virtual camera writes the stream's id). */
    tessra_overlay_data data;
    tessra_init_overlay_data(&data);
    data.pos_type = TESSRA_POS_RELATIVE;
    data.x = -0.95f;
    data.y = -0.75f;
    data.width = CLOCK_WIDTH;
    data.height = CLOCK_HEIGHT;
    data.z_order = 1;
    int clock_id = tessra_create_overlay(&data, &clock_overlay, &error);

    /* The badge in the bottom-right corner, in palette colours. */
    tessra_init_overlay_data(&data);
    data.pos_type = TESSRA_POS_BOTTOMRIGHT;
    data.width = BADGE_SIZE;
    data.height = BADGE_SIZE;
    data.color_space = TESSRA_CS_PALETTE_4BIT;
    int badge_id = clock_id < 0 ? -1 : tessra_create_overlay(&data, &badge_overlay, &error);
    if (badge_id < 0) {
        fprintf(stderr, "clock: cannot create the overlays: %s\n", error->message);
        g_error_free(error);
        tessra_cleanup();
        return 1;
    }

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    tick(NULL);
    g_timeout_add_seconds(1, tick, NULL);
    if (rate > 1)
        g_timeout_add((guint)(1000 / (rate > 1000 ? 1000 : rate)), redraw, NULL);
    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    if (seconds > 0)
        g_timeout_add_seconds((guint)seconds, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);

    tessra_cleanup();
    return 0;
}
