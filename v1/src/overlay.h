// SPDX-License-Identifier: MIT
// Overlay contexts: the service-side overlays of the pairs of stream and overlay, the buffers
// they are drawn into, and the pixel swaps.
#pragma once

#include "overlay_context.h"
#include "tessra.h"

#include <cstdint>
#include <map>
#include <memory>

namespace tessra {

// A context the library made; destroying it removes the service-side overlay and releases
// the context's buffers and its backend data. The deleter destroys it as the library's own
// record of the overlay, whose destructor does all that.
struct OverlayContextDeleter {
    void operator()(OverlayContext *context) const;
};
using OverlayContextPtr = std::unique_ptr<OverlayContext, OverlayContextDeleter>;
// A stream's contexts, keyed by overlay id; removing an entry removes the service overlay.
using ContextTable = std::map<int32_t, OverlayContextPtr>;

// What a service-side overlay needs to know of its stream.
struct StreamKey {
    int32_t stream_id = -1;
    int32_t camera = -1;
    int32_t swap = 0; // the stream's "Q7ARGBSwap"
};

// Creates the service-side overlay of a pair in `slot`, or brings the one there up to date
// (the slot owns it; a context that cannot be updated is replaced). Returns 1 when a new
// context was made and stored in `slot`, else 0 (with `error` set on failure, the slot then
// empty).
int overlay_create_or_update(OverlayContextPtr &slot, const StreamKey &stream,
                             const Placement &placement, tessra_color_space color_space,
                             uint64_t changed_colors, int synced, int32_t overlay_id,
                             GError **error);

// Gets the next buffer of the context; with a timestamp, the frame time comes with it.
// Returns the service's error code (0 when none, -1 when the exchange failed).
int32_t overlay_get_buffer(OverlayContext *context, tessra_timestamp *timestamp, GError **error);
// Submits the context's current buffer with the palette entries still to be sent.
bool overlay_submit(OverlayContext *context, const tessra_timestamp *timestamp, GError **error);

// Drops the graphics-service proxy and the command socket, and destroys the buffer tables.
void overlay_release_service_state();
// The overlay service went away or changed hands: every context gives up its buffers and is
// made anew at its next redraw (its service-side overlay went with the service). With
// `owner`, only the contexts made with another owner. Called with the stream-list lock held.
void overlay_retire_all();
void overlay_retire_other_owners(const char *owner);
// From now on a command socket that replaces a lost one retires every context first.
void overlay_watch_command_channel();

// The position text of "Position".
char *overlay_position_text(tessra_pos_type pos_type, float x, float y);
// Bytes of one buffer of a width x height overlay in a colour space.
uint64_t overlay_buffer_size(tessra_color_space color_space, int32_t width, int32_t height);

} // namespace tessra
