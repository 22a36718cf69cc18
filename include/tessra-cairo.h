/* SPDX-License-Identifier: MIT */
/**
 * @file tessra-cairo.h
 * @brief Small helpers for render callbacks of the cairo backend: palette indices and the
 * overlay's own size in the cairo context's units.
 *
 * Every helper is a `static inline` function built from cairo calls only: including this
 * header adds no symbol to the application and needs nothing of libtessra beyond tessra.h.
 * It compiles as C99 and as C++. An application that includes it links cairo itself, for
 * example with `pkg-config --cflags --libs tessra cairo`.
 *
 * @par How a palette overlay is drawn with cairo
 * On a palette overlay the cairo surface holds palette indices in its alpha channel, and
 * colour channels are ignored:
 * - TESSRA_CS_PALETTE_4BIT: the surface is CAIRO_FORMAT_A8 and half as wide as the overlay.
 *   One alpha byte holds two indices, the left pixel's in the low four bits and the right
 *   pixel's in the high four bits (the library swaps them for cameras that want the other
 *   order). A solid index i is therefore the alpha byte 17 * i (0x00, 0x11, ... 0xFF), the
 *   cairo alpha 17 * i / 255.0; alpha 1 / 255.0, for example, puts index 1 into every second
 *   pixel and index 0 into the others. The context is scaled by one half
 *   horizontally to make up for the narrower surface, so one device pixel is two overlay
 *   pixels: shapes are cut at even overlay columns.
 * - TESSRA_CS_PALETTE_1BIT: the surface is CAIRO_FORMAT_A1; an alpha of 0.5 or more is index 1,
 *   less is index 0.
 * - Antialiasing is off on both, so an edge pixel is either inside or not, and no index
 *   appears that was not drawn. Indices are not colours: blending two of them (the default
 *   operator, CAIRO_OPERATOR_OVER) gives a third index, so draw them with
 *   CAIRO_OPERATOR_SOURCE. The cleared surface holds index 0 everywhere.
 *
 * tessra_cairo_set_palette_index() does all of this: it sets the source to index i of the
 * overlay's colour space and the operator to CAIRO_OPERATOR_SOURCE.
 *
 * @par Units
 * The cairo context is already scaled to the stream (see tessra_render_cb): its units are the
 * overlay's own pixels as given in #tessra_overlay_data (pixels of the camera source when
 * `scale_to_stream` is set), while the render callback's width and height are the size drawn
 * at, in pixels of the stream. tessra_cairo_overlay_size() converts the latter into the
 * former.
 */
#ifndef TESSRA_CAIRO_H
#define TESSRA_CAIRO_H

#include <cairo.h>

#include "tessra.h"

/** @cond */
/* The render callback's rendering context as a cairo_t *, in C and in C++. */
#ifdef __cplusplus
#define TESSRA_CAIRO_CONTEXT_(rendering_context) static_cast<cairo_t *>(rendering_context)
#else
#define TESSRA_CAIRO_CONTEXT_(rendering_context) ((cairo_t *)(rendering_context))
#endif
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief The cairo alpha that draws palette index @p index on an overlay of @p color_space.
 *
 * 17 * index / 255.0 for TESSRA_CS_PALETTE_4BIT (index 0 to 15), 0.0 or 1.0 for
 * TESSRA_CS_PALETTE_1BIT (index 0 or 1).
 *
 * @param color_space the overlay's colour space
 * @param index the palette index
 * @return the alpha, or -1.0 when the colour space holds no palette indices or @p index is
 *         outside its range.
 */
static inline double tessra_cairo_palette_alpha(tessra_color_space color_space, int index) {
    switch (color_space) {
    case TESSRA_CS_PALETTE_4BIT:
        return index >= 0 && index <= 15 ? (17 * index) / 255.0 : -1.0;
    case TESSRA_CS_PALETTE_1BIT:
        return index == 0 || index == 1 ? (double)index : -1.0;
    default:
        return -1.0;
    }
}

/**
 * @brief Makes what the cairo context draws next carry palette index @p index.
 *
 * Sets the source to the alpha of tessra_cairo_palette_alpha() and the operator to
 * CAIRO_OPERATOR_SOURCE, so that every pixel a later fill, stroke, paint or text covers holds
 * exactly @p index, whatever it held before (index 0 clears). Restore another operator
 * yourself, or wrap the drawing in cairo_save() and cairo_restore().
 *
 * @param rendering_context the cairo_t * the render callback received
 * @param color_space the overlay's colour space (TESSRA_CS_PALETTE_4BIT or
 *        TESSRA_CS_PALETTE_1BIT)
 * @param index the palette index: 0 to 15 for 4-bit overlays, 0 or 1 for 1-bit ones
 * @return 1 when the source is set; 0, with the context left as it was, for a NULL context,
 *         a colour space without palette indices or an index outside its range.
 */
static inline int tessra_cairo_set_palette_index(void *rendering_context,
                                                 tessra_color_space color_space, int index) {
    cairo_t *cr = TESSRA_CAIRO_CONTEXT_(rendering_context);
    const double alpha = tessra_cairo_palette_alpha(color_space, index);
    if (cr == NULL || alpha < 0.0)
        return 0;
    cairo_set_source_rgba(cr, 0.0, 0.0, 0.0, alpha);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    return 1;
}

/**
 * @brief The overlay's own size in the cairo context's units, from the render callback's
 * arguments.
 *
 * The render callback's @p width and @p height are in pixels of the stream, and the context
 * is scaled to the stream: drawing a rectangle of @p width x @p height would scale it twice.
 * This gives the size that covers the overlay exactly in the context's current units: the
 * width and height of #tessra_overlay_data (after the adjustment callback and the rounding to
 * the colour space's steps, in the overlay's unscaled pixels). Call it before transforming
 * the context yourself, or it answers in the transformed units.
 *
 * @param rendering_context the cairo_t * the render callback received
 * @param width,height the render callback's width and height
 * @param user_width,user_height where to write the size; either may be NULL. Both are set
 *        to 0 for a NULL context.
 */
static inline void tessra_cairo_overlay_size(void *rendering_context, int width, int height,
                                             double *user_width, double *user_height) {
    cairo_t *cr = TESSRA_CAIRO_CONTEXT_(rendering_context);
    double dx = width, dy = height;
    if (cr == NULL) {
        dx = dy = 0.0;
    } else {
        cairo_surface_t *target = cairo_get_target(cr);
        /* A 4-bit overlay's surface has one alpha byte for two pixels. */
        if (cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE &&
            cairo_image_surface_get_format(target) == CAIRO_FORMAT_A8)
            dx = width / 2;
        cairo_device_to_user_distance(cr, &dx, &dy);
    }
    if (user_width != NULL)
        *user_width = dx;
    if (user_height != NULL)
        *user_height = dy;
}

#ifdef __cplusplus
}
#endif

#undef TESSRA_CAIRO_CONTEXT_

#endif /* TESSRA_CAIRO_H */
