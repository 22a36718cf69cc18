// SPDX-License-Identifier: MIT
// The open backend: the application writes into the service buffer itself.
#include "backend.h"

namespace tessra {
namespace {

// Holds the address that the latest pre_render handed out. It is only a view, so nothing here
// frees it.
struct OpenData : BackendData {
    void *buffer = nullptr;
};

void adjust_size(int32_t *, int32_t *, GError **) {}

BackendDataPtr create_data(GError ** /*error*/) {
    return make_backend_data<OpenData>();
}

void *pre_render(OverlayContext *context, BackendBuffer buffer, double, GError **) {
    // Returns null without setting an error, unlike the other two backends.
    if (context == nullptr || context->backend_data == nullptr)
        return nullptr;
    static_cast<OpenData *>(context->backend_data.get())->buffer = buffer.address;
    // The application gets the service's own memory, so there is nothing to copy afterwards.
    return buffer.address;
}

void post_render(OverlayContext *context, BackendBuffer buffer, GError **) {
    // The swap runs in place, with the same address as source and destination, over the whole
    // buffer_size.
    if (context != nullptr && context->swap && context->swap_routine != nullptr &&
        buffer.address != nullptr)
        context->swap_routine(buffer.address, buffer.address, context->buffer_size);
}

void initialize(GError ** /*error*/) {}
void cleanup(GError ** /*error*/) {}

constexpr backend_ops ops = {adjust_size, create_data, pre_render,
                             post_render, initialize,  cleanup};

} // namespace

const backend_ops &open_backend_ops() {
    return ops;
}

} // namespace tessra
