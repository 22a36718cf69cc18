// The open backend: the application writes into the service buffer itself.
#include "backend.h"

#include "error.h"

namespace tessra {
namespace {

struct OpenData {
    void *buffer = nullptr;
};

void adjust_size(int32_t *, int32_t *, GError **) {}

void *create_data(GError ** /*error*/) {
    return new OpenData();
}

void destroy_data(OverlayContext *context, GError ** /*error*/) {
    if (context == nullptr)
        return;
    delete static_cast<OpenData *>(context->backend_data);
    context->backend_data = nullptr;
}

void *pre_render(OverlayContext *, BackendBuffer, double, GError **error) {
    set_error_literal(error, TESSRA_ERROR_BACKEND, "The open backend cannot render yet");
    return nullptr;
}

void post_render(OverlayContext *, BackendBuffer, GError **error) {
    set_error_literal(error, TESSRA_ERROR_BACKEND, "The open backend cannot render yet");
}

void initialize(GError ** /*error*/) {}
void cleanup(GError ** /*error*/) {}

constexpr backend_ops ops = {adjust_size, create_data, destroy_data, pre_render,
                             post_render, initialize,  cleanup};

} // namespace

const backend_ops &open_backend_ops() {
    return ops;
}

} // namespace tessra
