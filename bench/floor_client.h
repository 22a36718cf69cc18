// SPDX-License-Identifier: MIT
// The floor of a redraw: what drawing one overlay costs at the least, written by hand against
// the camera's services without the library. One service-side overlay, one command socket,
// one reused image surface; every redraw is one getBuffer / submitBuffer exchange with the
// scene drawn and copied in between.
#pragma once

#include "tessra.h"
#include "glib_ptr.h"

#include <cairo.h>

#include <array>
#include <string>

namespace tessra::bench {

class FloorClient {
public:
    FloorClient() = default;
    ~FloorClient(); // unmaps, removes the service-side overlay, closes the socket
    FloorClient(const FloorClient &) = delete;
    FloorClient &operator=(const FloorClient &) = delete;

    // Set-up, on the process's system bus: "GetCommandChannel", the protocol version,
    // "CreateOverlay" of a width x height overlay on the stream (rounded up as the library
    // rounds it), and its "OverlayId".
    bool open(int stream_id, int width, int height, tessra_color_space color_space,
              std::string *error);
    // One redraw; false with `error` set when an exchange fails.
    bool redraw(std::string *error);

private:
    bool exchange_get_buffer(int *handle, tessra::UniqueFd *fd, std::string *error);
    bool exchange_submit(int handle, std::string *error);

    int width_ = 0, height_ = 0;
    tessra_color_space color_space_ = TESSRA_CS_ARGB32;
    size_t buffer_size_ = 0;
    tessra::UniqueFd socket_;
    std::string object_path_;
    int service_id_ = -1;
    std::string version_;
    std::string get_buffer_request_;
    cairo_surface_t *surface_ = nullptr;
    std::array<void *, 8> maps_{}; // by buffer handle
};

} // namespace tessra::bench
