/* SPDX-License-Identifier: MIT */
/*
 * png_probe: checks pixels of a PNG picture.
 *
 *   png_probe FILE CHECK...
 *
 * A CHECK is X,Y=RRGGBB (the pixel at column X, row Y has that colour) or X,Y!=RRGGBB (it has
 * not), each optionally followed by ~N: every channel may differ by up to N. Alpha is ignored;
 * the composed frames are opaque. Prints every failed check with the colour found.
 * Exit status: 0 all checks hold, 1 a check failed, 2 bad arguments or an unreadable file.
 */
#include <cairo.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    int x, y;
    int negate;
    unsigned rgb;
    int tolerance;
} check;

static int parse_check(const char *text, check *c) {
    char op[3] = {0};
    int used = 0;
    c->tolerance = 0;
    if (sscanf(text, "%d,%d%2[!=]%6x%n", &c->x, &c->y, op, &c->rgb, &used) != 4)
        return 0;
    if (strcmp(op, "=") != 0 && strcmp(op, "!=") != 0)
        return 0;
    c->negate = op[0] == '!';
    if (text[used] == '~') {
        int more = 0;
        if (sscanf(text + used + 1, "%d%n", &c->tolerance, &more) != 1)
            return 0;
        used += 1 + more;
    }
    return text[used] == '\0';
}

static int close_enough(unsigned a, unsigned b, int tolerance) {
    for (int shift = 0; shift < 24; shift += 8) {
        int d = (int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF);
        if (abs(d) > tolerance)
            return 0;
    }
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: png_probe FILE X,Y=RRGGBB[~N]|X,Y!=RRGGBB[~N]...\n");
        return 2;
    }
    cairo_surface_t *image = cairo_image_surface_create_from_png(argv[1]);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        fprintf(stderr, "png_probe: %s: %s\n", argv[1],
                cairo_status_to_string(cairo_surface_status(image)));
        cairo_surface_destroy(image);
        return 2;
    }
    cairo_format_t format = cairo_image_surface_get_format(image);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) {
        fprintf(stderr, "png_probe: %s: not an RGB picture\n", argv[1]);
        cairo_surface_destroy(image);
        return 2;
    }
    const unsigned char *data = cairo_image_surface_get_data(image);
    int width = cairo_image_surface_get_width(image);
    int height = cairo_image_surface_get_height(image);
    int stride = cairo_image_surface_get_stride(image);

    int status = 0;
    for (int i = 2; i < argc; ++i) {
        check c;
        if (!parse_check(argv[i], &c)) {
            fprintf(stderr, "png_probe: bad check \"%s\"\n", argv[i]);
            status = 2;
            break;
        }
        if (c.x < 0 || c.y < 0 || c.x >= width || c.y >= height) {
            fprintf(stderr, "png_probe: %s: %d,%d is outside the %dx%d picture\n", argv[1], c.x,
                    c.y, width, height);
            status = 2;
            break;
        }
        uint32_t pixel;
        memcpy(&pixel, data + (size_t)c.y * stride + (size_t)c.x * 4, sizeof pixel);
        unsigned rgb = pixel & 0xFFFFFF;
        if (close_enough(rgb, c.rgb, c.tolerance) == c.negate) {
            fprintf(stderr, "png_probe: %s: %s failed: the pixel is %06X\n", argv[1], argv[i], rgb);
            status = 1;
        }
    }
    cairo_surface_destroy(image);
    return status;
}
