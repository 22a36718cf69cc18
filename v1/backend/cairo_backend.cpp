// SPDX-License-Identifier: MIT
// The cairo image backend: the application draws with cairo into a private image surface,
// which is copied into the service buffer after the render callback.
#include "backend.h"

#include "error.h"
#include "glib_ptr.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>

namespace tessra {
namespace {

// The surface is kept between renders while the size and the format stay the same. The
// drawing context goes before the surface it draws on (the members go in reverse order).
struct CairoData : BackendData {
    // Null until the first pre_render, and again after a failed creation.
    CairoSurfacePtr surface;
    // Made anew by each pre_render and dropped by post_render, so between renders only the surface
    // remains.
    CairoPtr cr;
};

// The cast holds only for data made by create_data below. Null stands for both a missing context
// and a context without data, so callers need one test.
CairoData *data_of(OverlayContext *context) {
    return context == nullptr ? nullptr : static_cast<CairoData *>(context->backend_data.get());
}

// Format and size decide whether a kept surface can be reused. The antialias mode is a setting of
// the drawing context, so matches() leaves it out.
struct SurfaceShape {
    cairo_format_t format;
    int width;
    int height;
    cairo_antialias_t antialias;
};

SurfaceShape shape_of(const OverlayContext &context) {
    switch (context.color_space) {
    case TESSRA_CS_PALETTE_4BIT:
        // Two 4-bit pixels share one byte, so one A8 pixel stands for a pair: a 640-pixel row
        // becomes 320 A8 pixels. Antialiasing is off because a blended byte would change both
        // indices in it.
        return {CAIRO_FORMAT_A8, context.width / 2, context.height, CAIRO_ANTIALIAS_NONE};
    case TESSRA_CS_PALETTE_1BIT:
        // One bit per pixel cannot hold partial coverage, hence no antialiasing here either.
        return {CAIRO_FORMAT_A1, context.width, context.height, CAIRO_ANTIALIAS_NONE};
    default:
        return {CAIRO_FORMAT_ARGB32, context.width, context.height, CAIRO_ANTIALIAS_DEFAULT};
    }
}

bool matches(cairo_surface_t *surface, const SurfaceShape &shape) {
    return cairo_image_surface_get_format(surface) == shape.format &&
           cairo_image_surface_get_width(surface) == shape.width &&
           cairo_image_surface_get_height(surface) == shape.height;
}

// The stride counts any padding at the end of a row, so this is the full pixel storage. Both
// factors are widened first so that the product is not computed in int.
size_t surface_bytes(cairo_surface_t *surface) {
    return static_cast<size_t>(cairo_image_surface_get_stride(surface)) *
           static_cast<size_t>(cairo_image_surface_get_height(surface));
}

void adjust_size(int32_t *width, int32_t * /*height*/, GError ** /*error*/) {
    // Cairo gives -1 for a width it cannot handle, and the width then stays as it was. At four
    // bytes per pixel, 641 gives a stride of 2564 and so 641 again; only a padded stride would
    // widen it.
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, *width);
    if (stride > 0 && stride / 4 != *width)
        *width = stride / 4;
}

// Starts without a surface, because its shape depends on the context that pre_render receives.
BackendDataPtr create_data(GError ** /*error*/) {
    return make_backend_data<CairoData>();
}

// The returned cairo_t still belongs to CairoData: it is valid until post_render or the next
// pre_render, and the caller must not destroy it.
void *pre_render(OverlayContext *context, BackendBuffer /*buffer*/, double scale, GError **error) {
    if (data_of(context) == nullptr) {
        set_error_literal(error, TESSRA_ERROR_GRAPHICS, "Overlay context not initialized!");
        return nullptr;
    }
    CairoData &data = *data_of(context);
    SurfaceShape shape = shape_of(*context);
    // A drawing context holds a reference to its surface, so it goes first; otherwise the reset
    // below would not free the old pixels.
    data.cr.reset();
    if (data.surface && !matches(data.surface.get(), shape))
        data.surface.reset();
    if (!data.surface) {
        data.surface.reset(cairo_image_surface_create(shape.format, shape.width, shape.height));
        // Cairo reports a failed creation through an error surface rather than a null pointer, so
        // the status has to be asked.
        cairo_status_t status = cairo_surface_status(data.surface.get());
        if (status != CAIRO_STATUS_SUCCESS) {
            set_error(error, TESSRA_ERROR_GRAPHICS, "Failed to init cairo surface: %s",
                      cairo_status_to_string(status));
            // Dropping the error surface makes the next render try the creation again.
            data.surface.reset();
            return nullptr;
        }
    }
    cairo_surface_t *surface = data.surface.get();
    data.cr.reset(cairo_create(surface));
    cairo_t *cr = data.cr.get();
    // Cairo requires a flush before its pixels are touched directly and a mark_dirty afterwards.
    // The clearing between the two removes the previous drawing from a reused surface.
    cairo_surface_flush(surface);
    unsigned char *pixels = cairo_image_surface_get_data(surface);
    if (pixels != nullptr)
        std::memset(pixels, 0, std::min<size_t>(context->buffer_size, surface_bytes(surface)));
    cairo_surface_mark_dirty(surface);

    // The surface has half the columns in this format, so x is halved as well: at scale 1, x = 100
    // lands in column 50 while y is unchanged.
    if (context->color_space == TESSRA_CS_PALETTE_4BIT)
        cairo_scale(cr, scale * 0.5, scale);
    else if (scale != 1.0)
        cairo_scale(cr, scale, scale);
    cairo_set_antialias(cr, shape.antialias);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    return cr;
}

void post_render(OverlayContext *context, BackendBuffer buffer, GError ** /*error*/) {
    if (data_of(context) == nullptr)
        return;
    CairoData &data = *data_of(context);
    if (!data.surface)
        return;
    cairo_surface_t *surface = data.surface.get();
    if (buffer.address != nullptr) {
        // Finishes pending drawing so that the pixels read below are complete.
        cairo_surface_flush(surface);
        unsigned char *pixels = cairo_image_surface_get_data(surface);
        if (pixels != nullptr) {
            // The smaller of the two sizes keeps the copy inside both the surface and the service
            // buffer.
            size_t size = std::min<size_t>(context->buffer_size, surface_bytes(surface));
            // The swap routine takes the place of the plain copy, receiving both addresses, so the
            // bytes are passed over once.
            if (context->swap && context->swap_routine != nullptr)
                context->swap_routine(pixels, buffer.address, size);
            else if (buffer.address != pixels)
                std::memcpy(buffer.address, pixels, size);
        }
    }
    // Ends the application's drawing even when there was no address to copy to; the surface stays
    // for the next render.
    data.cr.reset();
}

// Cairo needs no process-wide set-up, but install_backend() wants every slot filled.
void initialize(GError ** /*error*/) {}
void cleanup(GError ** /*error*/) {}

constexpr backend_ops ops = {adjust_size, create_data, pre_render,
                             post_render, initialize,  cleanup};

} // namespace

const backend_ops &cairo_backend_ops() {
    return ops;
}

} // namespace tessra
