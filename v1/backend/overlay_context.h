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
struct BackendBuffer {
    void *address = nullptr;
    int fd = -1;
};

// What a backend keeps for one context; each backend derives its own, freed with the context.
struct BackendData {
    virtual ~BackendData() = default;
};
using BackendDataPtr = std::unique_ptr<BackendData>;

// The placement as sent to the service, after the backend's adjust_size. The library's own
// record of a service-side overlay derives from it and is destroyed through it.
struct OverlayContext : Placement {
    OverlayContext() = default;
    OverlayContext(const OverlayContext &) = delete;
    OverlayContext &operator=(const OverlayContext &) = delete;
    virtual ~OverlayContext() = default;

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
