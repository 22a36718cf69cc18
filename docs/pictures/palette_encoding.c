/* SPDX-License-Identifier: MIT */
/*
 * palette_encoding: draws the guide's picture of how a 4-bit palette overlay is drawn with
 * cairo (docs/palette-encoding.png), from what the virtual camera shows.
 *
 *   palette_encoding OUTPUT.png     (with DBUS_SYSTEM_BUS_ADDRESS at a running tessra-virtcam
 *                                    with its default streams; scripts/docs-pictures.sh)
 *
 * Two 4-bit masks go on stream 0, both meant to be palette index 1: one drawn with the alpha
 * 1 / 255, one with tessra_cairo_set_palette_index() (the alpha 17 / 255). The camera's
 * composed frame is taken, and the picture shows the bytes' layout above the two masks as the
 * camera shows them, enlarged.
 */
#include <tessra-cairo.h>
#include <tessra.h>

#include <cairo.h>
#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <stdio.h>

enum { MASK_WIDTH = 48, MASK_HEIGHT = 24, WRONG_X = 208, RIGHT_X = 304, MASK_Y = 208 };
enum { ZOOM = 5, CROP_X = 196, CROP_Y = 196, CROP_WIDTH = 168, CROP_HEIGHT = 48 };

static int wrong_overlay, right_overlay;

static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    cairo_t *cr = context;
    double w, h;
    (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y;
    tessra_cairo_overlay_size(context, width, height, &w, &h);
    if (user_data == &wrong_overlay)
        cairo_set_source_rgba(cr, 0, 0, 0, 1 / 255.0); /* "the alpha is the index" */
    else
        tessra_cairo_set_palette_index(cr, TESSRA_CS_PALETTE_4BIT, 1);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
}

static int add_mask(int x, int *user_data, GError **error) {
    tessra_overlay_data data;
    tessra_init_overlay_data(&data);
    data.pos_type = TESSRA_POS_SOURCE_PIXELS;
    data.x = (float)x;
    data.y = MASK_Y;
    data.width = MASK_WIDTH;
    data.height = MASK_HEIGHT;
    data.color_space = TESSRA_CS_PALETTE_4BIT;
    data.scale_to_stream = FALSE;
    return tessra_create_overlay(&data, user_data, error);
}

/* Asks the virtual camera for stream 0's composed frame, as a PNG file at `path`. */
static gboolean write_frame(const char *path, GError **error) {
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, error);
    GVariant *reply;
    if (bus == NULL)
        return FALSE;
    reply = g_dbus_connection_call_sync(bus, "com.vorn.Graphics2", "/com/tessra/VirtCam",
                                        "com.tessra.VirtCam.Control", "WriteFrame",
                                        g_variant_new("(is)", 0, path), NULL,
                                        G_DBUS_CALL_FLAGS_NONE, -1, NULL, error);
    g_object_unref(bus);
    if (reply == NULL)
        return FALSE;
    g_variant_unref(reply);
    return TRUE;
}

static void text(cairo_t *cr, double x, double y, double size, const char *line) {
    cairo_set_font_size(cr, size);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, line);
}

/* One alpha byte and the two pixels it gives: the byte's bits, then the pixels. */
static void draw_byte(cairo_t *cr, double x, double y, unsigned byte, const char *caption) {
    char label[64];
    unsigned left = byte & 0x0F, right = byte >> 4;
    g_snprintf(label, sizeof label, "alpha byte 0x%02X", byte);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    text(cr, x, y, 15, label);
    /* The byte: high nibble on the left as it is written, low nibble on the right. */
    cairo_set_line_width(cr, 1.5);
    cairo_rectangle(cr, x, y + 10, 120, 34);
    cairo_stroke(cr);
    cairo_move_to(cr, x + 60, y + 10);
    cairo_line_to(cr, x + 60, y + 44);
    cairo_stroke(cr);
    g_snprintf(label, sizeof label, "%X", right);
    text(cr, x + 24, y + 34, 16, label);
    g_snprintf(label, sizeof label, "%X", left);
    text(cr, x + 84, y + 34, 16, label);
    text(cr, x + 2, y + 60, 11, "high 4 bits");
    text(cr, x + 64, y + 60, 11, "low 4 bits");
    /* The two pixels, left pixel from the low bits. */
    for (int i = 0; i < 2; ++i) {
        unsigned index = i == 0 ? left : right;
        cairo_rectangle(cr, x + i * 60, y + 74, 60, 40);
        if (index == 1)
            cairo_set_source_rgb(cr, 0.16, 0.16, 0.16);
        else if (index == 0)
            cairo_set_source_rgb(cr, 1, 1, 1);
        else
            cairo_set_source_rgb(cr, 0.2, 0.45, 0.85);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        cairo_stroke(cr);
        g_snprintf(label, sizeof label, "%s %u", i == 0 ? "left" : "right", index);
        cairo_set_source_rgb(cr, index == 0 ? 0.1 : 1, index == 0 ? 0.1 : 1, index == 0 ? 0.1 : 1);
        text(cr, x + i * 60 + 8, y + 99, 13, label);
    }
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    text(cr, x, y + 136, 13, caption);
}

static int fail(const char *what, GError *error) {
    fprintf(stderr, "palette_encoding: %s: %s\n", what, error != NULL ? error->message : "failed");
    g_clear_error(&error);
    tessra_cleanup();
    return 1;
}

int main(int argc, char **argv) {
    static const tessra_palette_color clear = {0, 0, 0, 0, 0}, mask = {40, 40, 40, 255, 0};
    GError *error = NULL;
    tessra_settings settings;
    char *frame_path;
    cairo_surface_t *frame, *picture;
    cairo_t *cr;

    if (argc != 2) {
        fprintf(stderr, "usage: palette_encoding OUTPUT.png\n");
        return 2;
    }
    tessra_init_tessra_settings(&settings);
    settings.render_cb = render;
    tessra_init(&settings, &error);
    if (error != NULL)
        return fail("init", error);
    tessra_set_palette_color(0, &clear, &error);
    if (error == NULL)
        tessra_set_palette_color(1, &mask, &error);
    if (error != NULL)
        return fail("palette", error);
    if (add_mask(WRONG_X, &wrong_overlay, &error) < 0 ||
        add_mask(RIGHT_X, &right_overlay, &error) < 0)
        return fail("overlays", error);
    tessra_redraw(&error);
    if (error != NULL)
        return fail("redraw", error);

    frame_path = g_strconcat(argv[1], ".frame.png", NULL);
    if (!write_frame(frame_path, &error))
        return fail("frame", error);
    frame = cairo_image_surface_create_from_png(frame_path);
    g_unlink(frame_path);
    g_free(frame_path);
    if (cairo_surface_status(frame) != CAIRO_STATUS_SUCCESS)
        return fail("reading the frame", NULL);

    picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 880, 600);
    cr = cairo_create(picture);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    text(cr, 20, 32, 20, "A 4-bit palette overlay drawn with cairo (TESSRA_CS_PALETTE_4BIT)");
    text(cr, 20, 56, 14,
         "The surface is CAIRO_FORMAT_A8 of half the width: one alpha byte holds the indices of "
         "two pixels.");

    draw_byte(cr, 20, 92, 0x01, "cairo alpha 1/255: index 1, then 0");
    draw_byte(cr, 320, 92, 0x11, "alpha 17/255: index 1 in both");
    draw_byte(cr, 620, 92, 0xA5, "alpha 165/255: index 5, then 10");

    /* The two masks as the virtual camera shows them, enlarged. */
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    text(cr, 20, 290, 14,
         "Index 1 (opaque grey) on the virtual camera's stream 0, enlarged 5 times:");
    cairo_save(cr);
    cairo_translate(cr, 20, 304);
    cairo_scale(cr, ZOOM, ZOOM);
    cairo_set_source_surface(cr, frame, -CROP_X, -CROP_Y);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, 0, 0, CROP_WIDTH, CROP_HEIGHT);
    cairo_fill(cr);
    cairo_restore(cr);
    text(cr, 20 + (WRONG_X - CROP_X) * ZOOM, 304 + CROP_HEIGHT * ZOOM + 22, 14,
         "alpha 1/255: every second pixel leaks");
    text(cr, 20 + (RIGHT_X - CROP_X) * ZOOM, 304 + CROP_HEIGHT * ZOOM + 22, 14,
         "tessra_cairo_set_palette_index(): solid");

    cairo_destroy(cr);
    cairo_surface_destroy(frame);
    if (cairo_surface_write_to_png(picture, argv[1]) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(picture);
        return fail("writing the picture", NULL);
    }
    cairo_surface_destroy(picture);
    tessra_cleanup();
    printf("palette_encoding: %s\n", argv[1]);
    return 0;
}
