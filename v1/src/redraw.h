// SPDX-License-Identifier: MIT
// The redraw cycle: every overlay of the registry on every selected stream.
#pragma once

#include "stream.h"

#include <glib.h>

#include <cstdint>

namespace tessra {

// Lists the streams (under the stream-list lock) and redraws them all in one hold of it: for
// tessra_init(), the graphics service's return and tessra_reload_streams(). `error` reports the
// listing; the errors of the redraw go to `redraw_error` (which may be the same location, or
// nullptr).
void list_and_redraw(GError **error, GError **redraw_error);
// Draws a stream the change handler added or changed, and logs what failed (the handler has
// no caller to report to). The caller holds the stream-list lock.
void redraw_changed_stream(StreamRecord *stream);
// The full redraw of tessra_redraw(), under the stream-list lock. `only_no_such_stream` tells
// whether every error gathered was the overlay service's NoSuchStream.
void redraw_all(GError **error, bool *only_no_such_stream);
// One pass over a stream list; the caller holds the stream-list lock.
void redraw_streams(StreamTable *table, GError **error);
// Every overlay on one stream; the caller holds the stream-list lock.
void draw_stream(StreamRecord *stream, GError **error);
// The pair a size belongs to, named in the error of a size that only the stream's scale makes
// unusable.
struct SizeOwner {
    int32_t overlay_id;
    int32_t stream_id;
};
// The size a pair is drawn at: the check for a size below 1, the scaling by `factor` (when
// `scale`) truncated towards zero, and the rounding to the colour space's steps. False with
// the size error when the pair fails; true otherwise, with "Undefined colorspace" in
// `pair_error` for TESSRA_CS_UNDEFINED (which is still drawn). The error is "Invalid overlay
// size: %dx%d" for a size that fails as it is given; one that fails only once scaled gets the
// same words followed by the overlay, the scaled size, the stream, the factor and the remedy.
bool size_for_stream(tessra_color_space color_space, bool scale, double factor,
                     const SizeOwner &owner, int32_t *width, int32_t *height, GError **pair_error);
// The same without a pair: overlay and stream -1 in the error.
bool size_for_stream(tessra_color_space color_space, bool scale, double factor, int32_t *width,
                     int32_t *height, GError **pair_error);
// The factor that scales a size given for the camera source to the stream.
double get_scale_factor(const StreamRecord &stream, GError **error);

} // namespace tessra
