// SPDX-License-Identifier: MIT
// The overlay context: one overlay as it exists on the overlay service for one stream.
// This is all a backend sees of it.
#pragma once

#include "placement.h"
#include "swap.h"
#include "tessra.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tessra {

// A buffer as a backend receives it: mapped memory, or a descriptor for descriptor backends.
// A view only: the context that took the buffer owns the mapping or the descriptor.
struct BackendBuffer {
    void *address = nullptr;
    int fd = -1;
};

// What a backend keeps for one context: each backend derives its own from this and makes it
// with make_backend_data(), which gives it an owner that frees it as its own type. (No virtual
// destructor: the library is built without RTTI and its tests with it, and a vtable they
// share would differ between the two.)
struct BackendData {};
struct BackendDataDeleter {
    void (*free)(BackendData *data) = nullptr;
    void operator()(BackendData *data) const { free(data); }
};
using BackendDataPtr = std::unique_ptr<BackendData, BackendDataDeleter>;

template <typename T>
BackendDataPtr make_backend_data() {
    return BackendDataPtr(new T(), {[](BackendData *data) { delete static_cast<T *>(data); }});
}

// The placement as sent to the service, after the backend's adjust_size.
struct OverlayContext : Placement {
    OverlayContext() = default;
    OverlayContext(const OverlayContext &) = delete;
    OverlayContext &operator=(const OverlayContext &) = delete;

    int32_t camera = -1;
    int32_t stream_id = -1;
    int32_t swap = 0; // the stream's byte/bit order differs from the one cairo writes
    int32_t service_id = -1;
    int32_t buffer_handle = -1;
    // The current buffer, a view of what the context holds.
    BackendBuffer buffer;
    tessra_color_space color_space = TESSRA_CS_ARGB32;
    uint64_t changed_colors = 0;
    uint64_t buffer_size = 0;
    uint32_t pixel_count = 0;
    SwapRoutine swap_routine = nullptr;
    BackendDataPtr backend_data;
    int32_t manual_sync = 0;
    int32_t synced = 0;
    int32_t overlay_id = 0;
};

} // namespace tessra
