/* SPDX-License-Identifier: MIT */
/* tessra-cairo.h used as an application uses it, in code that is both strict C99 and C++: the
 * file is compiled once as each. Each build draws index 5 over a 4-bit overlay's surface of
 * 16 x 2 pixels scaled by 2/3 and returns the sum of its alpha bytes and of the size in the
 * context's units, so that the test can compare the two. */
#include "tessra-cairo.h"

#include <cairo.h>
#include <stddef.h>

#ifdef __cplusplus
#define CAIRO_HEADER_USE cairo_header_use_cxx
extern "C" double CAIRO_HEADER_USE(void);
#else
#define CAIRO_HEADER_USE cairo_header_use_c
double CAIRO_HEADER_USE(void);
#endif

double CAIRO_HEADER_USE(void) {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 8, 2);
    cairo_t *cr = cairo_create(surface);
    double width = 0.0, height = 0.0, sum = 0.0;
    const unsigned char *data = NULL;
    int x = 0, y = 0;
    cairo_scale(cr, 2.0 / 3.0 * 0.5, 2.0 / 3.0);
    tessra_cairo_overlay_size(cr, 16, 2, &width, NULL);
    tessra_cairo_overlay_size(cr, 16, 2, NULL, &height);
    if (tessra_cairo_set_palette_index(cr, TESSRA_CS_PALETTE_4BIT, 5)) {
        cairo_rectangle(cr, 0.0, 0.0, width, height);
        cairo_fill(cr);
    }
    cairo_surface_flush(surface);
    data = cairo_image_surface_get_data(surface);
    for (y = 0; y < 2; ++y)
        for (x = 0; x < 8; ++x)
            sum += data[y * cairo_image_surface_get_stride(surface) + x];
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return sum + width + height + tessra_cairo_palette_alpha(TESSRA_CS_PALETTE_1BIT, 1);
}
