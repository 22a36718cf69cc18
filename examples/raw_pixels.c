/* SPDX-License-Identifier: MIT */
/*
 * raw_pixels: writes pixels straight into the camera's buffers with the open backend.
 *
 *   raw_pixels [SECONDS]   runs for SECONDS (default: until interrupted)
 *
 * With TESSRA_BACKEND_OPEN the render callback receives the address of the buffer the
 * camera will show, and writes it in the camera's layout: no drawing library, no copy. Use it
 * for pictures you compute pixel by pixel, or with a drawing library of your own.
 *
 * Two overlays on every stream:
 *   - an ARGB32 overlay in the upper-left quarter: a colour gradient in a white frame, opaque
 *     on the left half and half transparent on the right half;
 *   - a 1-bit overlay in the bottom-left corner: a checkerboard of 16x16 squares.
 *
 * The buffer layout, rows without gaps, `width` pixels a row (the width and height the render
 * callback receives are the buffer's):
 *   TESSRA_CS_ARGB32        one 32-bit word a pixel, 0xAARRGGBB in the machine's byte order,
 *                           colours premultiplied by alpha;
 *   TESSRA_CS_PALETTE_4BIT  two pixels a byte, the first in the low 4 bits;
 *   TESSRA_CS_PALETTE_1BIT  eight pixels a byte, the first in bit 0.
 * Streams that want another byte or bit order get it from the library after the callback.
 * The buffer is not cleared between renders: it holds whatever was in it, so write every pixel.
 */
#include <tessra.h>

#include <glib-unix.h>
#include <glib.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { GRADIENT_WIDTH = 256, GRADIENT_HEIGHT = 128, FRAME = 4 };
enum { CHECKER_WIDTH = 256, CHECKER_HEIGHT = 128, SQUARE = 16 };

/* The checkerboard's colours: the palette entries a 1-bit overlay uses. */
static const tessra_palette_color checker_off = {0, 0, 0, 0, 0};      /* transparent */
static const tessra_palette_color checker_on = {255, 220, 0, 255, 0}; /* yellow */

static uint32_t argb(unsigned a, unsigned r, unsigned g, unsigned b) {
    /* Premultiplied: each colour channel scaled by alpha, rounded. */
    r = (r * a + 127) / 255;
    g = (g * a + 127) / 255;
    b = (b * a + 127) / 255;
    return (uint32_t)a << 24 | (uint32_t)r << 16 | (uint32_t)g << 8 | (uint32_t)b;
}

static void draw_gradient(uint32_t *pixels, int width, int height) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t pixel;
            if (x < FRAME || y < FRAME || x >= width - FRAME || y >= height - FRAME)
                pixel = argb(255, 255, 255, 255);
            else
                /* Red grows to the right, blue downwards; the right half at half alpha. */
                pixel = argb(x < width / 2 ? 255 : 128, (unsigned)(x * 255 / (width - 1)), 64,
                             (unsigned)(y * 255 / (height - 1)));
            pixels[(size_t)y * width + x] = pixel;
        }
    }
}

static void draw_checker(uint8_t *bits, int width, int height) {
    /* Whole bytes first (every pixel 0), then the bits of the "on" squares. */
    memset(bits, 0, (size_t)width * height / 8);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if ((x / SQUARE + y / SQUARE) % 2 == 0) {
                size_t p = (size_t)y * width + x;
                bits[p / 8] |= (uint8_t)(1u << (p % 8));
            }
        }
    }
}

static void render(void *context, int overlay_id, const tessra_stream_info *stream,
                   tessra_pos_type pos_type, float x, float y, int width, int height,
                   void *user_data) {
    const tessra_color_space *color_space = user_data;
    (void)overlay_id, (void)stream, (void)pos_type, (void)x, (void)y;
    if (*color_space == TESSRA_CS_ARGB32)
        draw_gradient(context, width, height);
    else
        draw_checker(context, width, height);
}

static int failed(const char *what, GError **error) {
    if (*error == NULL)
        return 0;
    fprintf(stderr, "raw_pixels: %s: %s\n", what, (*error)->message);
    g_clear_error(error);
    return 1;
}

static gboolean quit(gpointer loop) {
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    static tessra_color_space gradient = TESSRA_CS_ARGB32;
    static tessra_color_space checker = TESSRA_CS_PALETTE_1BIT;
    int seconds = argc > 1 ? atoi(argv[1]) : 0;
    GError *error = NULL;

    tessra_settings settings;
    tessra_init_tessra_settings(&settings);
    settings.render_cb = render;
    settings.backend = TESSRA_BACKEND_OPEN;
    tessra_init(&settings, &error);
    if (failed("cannot start", &error)) {
        tessra_cleanup();
        return 1;
    }

    tessra_set_palette_color(0, &checker_off, &error);
    if (error == NULL)
        tessra_set_palette_color(1, &checker_on, &error);
    if (failed("palette", &error)) {
        tessra_cleanup();
        return 1;
    }

    /* scale_to_stream off: the sizes are stream pixels, the same on every stream, so that
     * the pictures are exactly the pixels written. (With it on, the library hands the
     * callback each stream's own size, and the drawing code must scale itself.) */
    tessra_overlay_data data;
    tessra_init_overlay_data(&data);
    data.anchor = TESSRA_ANCHOR_CENTER; /* (x, y) is the overlay's centre */
    data.pos_type = TESSRA_POS_RELATIVE;
    data.x = -0.5f;
    data.y = -0.5f;
    data.width = GRADIENT_WIDTH;
    data.height = GRADIENT_HEIGHT;
    data.scale_to_stream = FALSE;
    int gradient_id = tessra_create_overlay(&data, &gradient, &error);

    tessra_init_overlay_data(&data);
    data.pos_type = TESSRA_POS_BOTTOMLEFT;
    data.width = CHECKER_WIDTH; /* 1-bit overlays: multiples of 32 */
    data.height = CHECKER_HEIGHT;
    data.color_space = TESSRA_CS_PALETTE_1BIT;
    data.scale_to_stream = FALSE;
    int checker_id = gradient_id < 0 ? -1 : tessra_create_overlay(&data, &checker, &error);
    if (checker_id < 0) {
        failed("cannot create the overlays", &error);
        tessra_cleanup();
        return 1;
    }

    /* Nothing moves, so one redraw is enough. */
    tessra_redraw(&error);
    failed("redraw", &error);

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    if (seconds > 0)
        g_timeout_add_seconds((guint)seconds, quit, loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);

    tessra_cleanup();
    return 0;
}
