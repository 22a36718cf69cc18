// The cairo image backend: the application draws with cairo into a private image surface,
// which is copied into the service buffer after the render callback.
#include "backend.h"

#include "error.h"

#include <cairo.h>

namespace tessra {
namespace {

struct CairoData {
    cairo_surface_t *surface = nullptr;
    cairo_t *cr = nullptr;
};

void adjust_size(int32_t *width, int32_t * /*height*/, GError ** /*error*/) {
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, *width);
    if (stride > 0 && stride / 4 != *width)
        *width = stride / 4;
}

void *create_data(GError ** /*error*/) {
    return new CairoData();
}

void destroy_data(OverlayContext *context, GError ** /*error*/) {
    if (context == nullptr || context->backend_data == nullptr)
        return;
    auto *data = static_cast<CairoData *>(context->backend_data);
    if (data->cr != nullptr)
        cairo_destroy(data->cr);
    if (data->surface != nullptr)
        cairo_surface_destroy(data->surface);
    delete data;
    context->backend_data = nullptr;
}

void *pre_render(OverlayContext *, BackendBuffer, double, GError **error) {
    set_error_literal(error, TESSRA_ERROR_BACKEND, "The cairo backend cannot render yet");
    return nullptr;
}

void post_render(OverlayContext *, BackendBuffer, GError **error) {
    set_error_literal(error, TESSRA_ERROR_BACKEND, "The cairo backend cannot render yet");
}

void initialize(GError ** /*error*/) {}
void cleanup(GError ** /*error*/) {}

constexpr backend_ops ops = {adjust_size, create_data, destroy_data, pre_render,
                             post_render, initialize,  cleanup};

} // namespace

const backend_ops &cairo_backend_ops() {
    return ops;
}

} // namespace tessra
