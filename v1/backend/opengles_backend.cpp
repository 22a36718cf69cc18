// The OpenGL ES backend: the application draws with OpenGL ES straight into the service's
// buffers, imported as EGL images.
#include "backend.h"

#include "error.h"

namespace tessra {
namespace {

constexpr const char *unavailable = "The OpenGL ES backend is not available in this build";

void adjust_size(int32_t *width, int32_t * /*height*/, GError ** /*error*/) {
    if (*width > 0 && *width % 4 != 0 && *width <= INT32_MAX - 3)
        *width = (*width + 3) / 4 * 4;
}

void *create_data(GError **error) {
    set_error_literal(error, TESSRA_ERROR_BACKEND, unavailable);
    return nullptr;
}

void destroy_data(OverlayContext *, GError **) {}

void *pre_render(OverlayContext *, BackendBuffer, double, GError **error) {
    set_error_literal(error, TESSRA_ERROR_BACKEND, unavailable);
    return nullptr;
}

void post_render(OverlayContext *, BackendBuffer, GError **error) {
    set_error_literal(error, TESSRA_ERROR_BACKEND, unavailable);
}

void initialize(GError **error) {
    set_error_literal(error, TESSRA_ERROR_BACKEND, unavailable);
}

// Nothing was set up, so there is nothing to tear down.
void cleanup(GError ** /*error*/) {}

constexpr backend_ops ops = {adjust_size, create_data, destroy_data, pre_render,
                             post_render, initialize,  cleanup};

} // namespace

const backend_ops &opengles_backend_ops() {
    return ops;
}

} // namespace tessra
