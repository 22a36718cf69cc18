/* SPDX-License-Identifier: MIT */
/*
 * privacy_mask: hides parts of the picture with palette overlays.
 *
 *   privacy_mask [SECONDS]   runs for SECONDS (default: until interrupted)
 *
 * Two masks cover every stream:
 *   - a 1-bit overlay with an ellipse (a neighbour's window, say) in palette entry 1;
 *   - a 4-bit overlay with a rectangular zone whose inside shows the video pixelated, in a
 *     frame of its own colour.
 *
 * A palette overlay holds colour indices, not colours: the colours live in the palette, which
 * the application changes with tessra_set_palette_color() while it runs, without drawing
 * anything again. Send SIGUSR1 (kill -USR1 <pid>) to switch between the normal look and the
 * set-up look, in which the masks are translucent so that whoever places them sees the video
 * through them.
 *
 * The drawing does not depend on the time, so every stream's picture is the same on every
 * run: the tests compare it with reference pictures.
 */
#include <tessra-cairo.h>
#include <tessra.h>

#include <cairo.h>
#include <glib-unix.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>

/* The palette entries the masks use. A 1-bit overlay can only use entries 0 and 1; a 4-bit
 * overlay entries 0 to 15. Entry 0 is what the library's cleared surface holds, so it must be
 * transparent. */
enum { CLEAR = 0, MASK = 1, ZONE_FRAME = 14, ZONE_FILL = 15 };

/* The masks' size and place, in pixels of the camera source (1920x1080 on the virtual camera).
 * A 1-bit overlay's width and height are multiples of 32, a 4-bit overlay's width a multiple
 * of 8 and its height of 2; other sizes are rounded up, and the extra pixels stay clear. */
enum { MASK_X = 160, MASK_Y = 480, MASK_WIDTH = 448, MASK_HEIGHT = 320 };
enum { ZONE_WIDTH = 576, ZONE_HEIGHT = 384, ZONE_BORDER = 16 };

/* The two looks: the colour of each entry. {red, green, blue, alpha, pixelate}. */
typedef struct {
    const char *name;
    tessra_palette_color mask, frame, fill;
} look;

static const look looks[] = {
    /* Normal: the ellipse is opaque, the zone shows the video under it in 16x16 blocks. */
    {"normal", {40, 40, 40, 255, 0}, {255, 255, 255, 160, 0}, {0, 0, 0, 255, 1}},
    /* Set-up: everything translucent, in colours nobody mistakes for the picture. */
    {"set-up", {255, 0, 0, 128, 0}, {255, 255, 0, 255, 0}, {0, 80, 255, 96, 0}},
};
static unsigned current_look = 0;

static int failed(const char *what, GError **error) {
    if (*error == NULL)
        return 0;
    fprintf(stderr, "privacy_mask: %s: %s\n", what, (*error)->message);
    g_clear_error(error);
    return 1;
}

/* Puts a look into the palette. The changes reach the streams with the next redraw. */
static int apply_look(const look *l) {
    static const tessra_palette_color transparent = {0, 0, 0, 0, 0};
    GError *error = NULL;
    tessra_set_palette_color(CLEAR, &transparent, &error);
    if (error == NULL)
        tessra_set_palette_color(MASK, &l->mask, &error);
    if (error == NULL)
        tessra_set_palette_color(ZONE_FRAME, &l->frame, &error);
    if (error == NULL)
        tessra_set_palette_color(ZONE_FILL, &l->fill, &error);
    return !failed("palette", &error);
}

/* On a palette overlay the cairo context's alpha channel is the index: on a 1-bit overlay
 * (CAIRO_FORMAT_A1) an alpha of 0.5 or more is entry 1; on a 4-bit overlay (CAIRO_FORMAT_A8,
 * one alpha byte for two pixels, already scaled so that you draw in pixels) the alpha
 * 17 * index / 255 writes the index into both of a byte's pixels. Antialiasing is off, so no
 * other values appear. tessra_cairo_set_palette_index() (tessra-cairo.h) sets that alpha, and
 * the operator CAIRO_OPERATOR_SOURCE, which replaces the pixels instead of blending with them:
 * an index is not a colour. */
static void draw_mask(cairo_t *cr) {
    /* An ellipse filling the overlay: a unit circle, stretched. */
    cairo_save(cr);
    cairo_translate(cr, MASK_WIDTH / 2.0, MASK_HEIGHT / 2.0);
    cairo_scale(cr, MASK_WIDTH / 2.0, MASK_HEIGHT / 2.0);
    cairo_arc(cr, 0, 0, 1, 0, 2 * G_PI);
    cairo_restore(cr);
    tessra_cairo_set_palette_index(cr, TESSRA_CS_PALETTE_1BIT, MASK);
    cairo_fill(cr);
}

static void draw_zone(cairo_t *cr) {
    tessra_cairo_set_palette_index(cr, TESSRA_CS_PALETTE_4BIT, ZONE_FRAME);
    cairo_rectangle(cr, 0, 0, ZONE_WIDTH, ZONE_HEIGHT);
    cairo_fill(cr);
    tessra_cairo_set_palette_index(cr, TESSRA_CS_PALETTE_4BIT, ZONE_FILL);
    cairo_rectangle(cr, ZONE_BORDER, ZONE_BORDER, ZONE_WIDTH - 2 * ZONE_BORDER,
                    ZONE_HEIGHT - 2 * ZONE_BORDER);
    cairo_fill(cr);
}

/* The render callback. The cairo context is scaled to the stream, so the drawing code works
 * in source pixels whatever the stream's resolution. */
static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    cairo_t *cr = context;
    const tessra_color_space *color_space = user_data;
    (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y, (void)width, (void)height;
    if (*color_space == TESSRA_CS_PALETTE_1BIT)
        draw_mask(cr);
    else
        draw_zone(cr);
}

static void redraw(void) {
    GError *error = NULL;
    tessra_redraw(&error);
    failed("redraw", &error);
}

/* SIGUSR1: the other look. Only the palette changes; the redraw carries it to the streams. */
static gboolean switch_look(gpointer user_data) {
    (void)user_data;
    current_look = (current_look + 1) % G_N_ELEMENTS(looks);
    if (apply_look(&looks[current_look]))
        printf("privacy_mask: %s look\n", looks[current_look].name);
    fflush(stdout);
    redraw();
    return G_SOURCE_CONTINUE;
}

static gboolean quit(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    static tessra_color_space one_bit = TESSRA_CS_PALETTE_1BIT;
    static tessra_color_space four_bit = TESSRA_CS_PALETTE_4BIT;
    int seconds = argc > 1 ? atoi(argv[1]) : 0;
    GError *error = NULL;

    tessra_settings settings;
    tessra_init_tessra_settings(&settings);
    settings.render_cb = render;
    tessra_init(&settings, &error);
    if (failed("cannot start", &error)) {
        tessra_cleanup();
        return 1;
    }

    /* The palette came from the camera with tessra_init(); it must have the entries we use. */
    if (tessra_get_number_of_palette_colors() <= ZONE_FILL) {
        fprintf(stderr, "privacy_mask: the camera's palette has only %d colours\n",
                tessra_get_number_of_palette_colors());
        tessra_cleanup();
        return 1;
    }
    if (!apply_look(&looks[current_look])) {
        tessra_cleanup();
        return 1;
    }

    /* The ellipse, placed in source pixels. The user data tells the render callback which
     * overlay it draws. */
    tessra_overlay_data data;
    tessra_init_overlay_data(&data);
    data.pos_type = TESSRA_POS_SOURCE_PIXELS;
    data.x = MASK_X;
    data.y = MASK_Y;
    data.width = MASK_WIDTH;
    data.height = MASK_HEIGHT;
    data.color_space = TESSRA_CS_PALETTE_1BIT;
    int mask_id = tessra_create_overlay(&data, &one_bit, &error);

    /* The zone, placed relative to the stream: x and y run from -1 (left, top) to 1 (right,
     * bottom), so (0.25, -0.75) is five eighths across and one eighth down. */
    tessra_init_overlay_data(&data);
    data.pos_type = TESSRA_POS_RELATIVE;
    data.x = 0.25f;
    data.y = -0.75f;
    data.width = ZONE_WIDTH;
    data.height = ZONE_HEIGHT;
    data.color_space = TESSRA_CS_PALETTE_4BIT;
    int zone_id = mask_id < 0 ? -1 : tessra_create_overlay(&data, &four_bit, &error);
    if (zone_id < 0) {
        failed("cannot create the masks", &error);
        tessra_cleanup();
        return 1;
    }

    /* Drawn once: nothing in the masks changes but their colours. Streams that the camera adds
     * later are drawn by the library itself. */
    printf("privacy_mask: %s look\n", looks[current_look].name);
    fflush(stdout);
    redraw();

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGUSR1, switch_look, NULL);
    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    if (seconds > 0)
        g_timeout_add_seconds((guint)seconds, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);

    tessra_cleanup();
    return 0;
}
