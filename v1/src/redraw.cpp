// SPDX-License-Identifier: MIT
#include "redraw.h"

#include "backend.h"
#include "error.h"
#include "factory.h"
#include "glib_ptr.h"
#include "numeric.h"
#include "palette.h"
#include "services.h"
#include "settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace tessra {
namespace {

// What one pass of the redraw carries from pair to pair (only under the stream-list lock).
struct PassState {
    // True while the first stream of a full pass is drawn.
    bool first_stream = false;
    // The gathered errors that are not the overlay service's NoSuchStream.
    int other_errors = 0;
};

void gather(GError **gathered, ErrorPtr error, PassState &pass) {
    if (!error)
        return;
    if (!is_remote_error(error.get(), services::error_no_such_stream))
        ++pass.other_errors;
    merge_error(gathered, error.release());
}

// The error of one pair is its first error: a later one of the same pair is dropped.
void keep_first(ErrorPtr &pair, ErrorPtr error) {
    if (!pair)
        pair = std::move(error);
}

// Rounds a size up to a multiple of a power of two: ((v - 1) with the low bits cleared) + step.
// False when the result does not fit.
bool round_up(int32_t *value, int32_t step) {
    if (*value > std::numeric_limits<int32_t>::max() - step)
        return false;
    *value = ((*value - 1) & ~(step - 1)) + step;
    return true;
}

bool round_size(tessra_color_space color_space, int32_t *width, int32_t *height,
                GError **pair_error) {
    int32_t wstep = 0, hstep = 0;
    switch (color_space) {
    case TESSRA_CS_ARGB32:
        wstep = 2, hstep = 2;
        break;
    case TESSRA_CS_PALETTE_4BIT:
        wstep = 8, hstep = 2;
        break;
    case TESSRA_CS_PALETTE_1BIT:
        wstep = 32, hstep = 32;
        break;
    case TESSRA_CS_UNDEFINED:
        if (*pair_error == nullptr)
            set_error_literal(pair_error, TESSRA_ERROR_INVALID_ARGUMENT, "Undefined colorspace");
        return true;
    default:
        return true;
    }
    return round_up(width, wstep) && round_up(height, hstep);
}

// Rounds a size to the colour space's steps; false when the result does not fit in 32 bits,
// or has more than 2^32 - 1 pixels.
bool round_and_fit(tessra_color_space color_space, int32_t *width, int32_t *height,
                   GError **undefined) {
    return round_size(color_space, width, height, undefined) &&
           static_cast<uint64_t>(*width) * static_cast<uint64_t>(*height) <=
               std::numeric_limits<uint32_t>::max();
}

void set_size_error(GError **pair_error, int32_t width, int32_t height) {
    set_error(pair_error, TESSRA_ERROR_OVERLAY_SIZE, "Invalid overlay size: %dx%d", width, height);
}

// The scaled size, or false when it cannot be drawn: an infinite or NaN factor, a product out
// of range, or one that truncates to less than 1 pixel.
bool scale_size(double factor, int32_t *width, int32_t *height) {
    double w = *width * factor;
    double h = *height * factor;
    if (!(w >= 1.0 && w < 2147483647.0 && h >= 1.0 && h < 2147483647.0))
        return false;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return true;
}

// The smallest width or height that `factor` leaves at 1 pixel or more (as scale_size()
// computes it), or 0 when there is none.
int32_t smallest_scaled_side(double factor) {
    if (!(factor > 0.0) || !std::isfinite(factor))
        return 0;
    const double guess = std::ceil(1.0 / factor);
    if (!(guess < 2147483647.0))
        return 0;
    int32_t side = std::max(static_cast<int32_t>(guess), 1);
    while (side > 1 && (side - 1) * factor >= 1.0)
        --side;
    while (side * factor < 1.0) {
        if (side == std::numeric_limits<int32_t>::max())
            return 0;
        ++side;
    }
    return side;
}

// The error of a size that can be drawn as it is given but not once the stream's scale is
// applied: it names the overlay, the stream, the factor and the scaled size, and what to do.
void set_scaled_size_error(GError **pair_error, const SizeOwner &owner, double factor,
                           int32_t width, int32_t height) {
    // No "; " in the message: a redraw joins the errors of its pairs with it.
    char scale[G_ASCII_DTOSTR_BUF_SIZE] = "nan";
    if (!std::isnan(factor))
        g_ascii_formatd(scale, sizeof scale, "%.3g", factor);
    const double w = std::trunc(width * factor);
    const double h = std::trunc(height * factor);
    CharPtr given(g_strdup_printf("Invalid overlay size: %dx%d of overlay %d", width, height,
                                  owner.overlay_id));
    if (!std::isfinite(w) || !std::isfinite(h)) {
        set_error(
            pair_error, TESSRA_ERROR_OVERLAY_SIZE,
            "%s cannot be scaled to stream %d (its scale is %s): set scale_to_stream to FALSE",
            given.get(), owner.stream_id, scale);
        return;
    }
    if (w < 1.0 || h < 1.0) {
        const int32_t side = smallest_scaled_side(factor);
        CharPtr advice(side > 0 ? g_strdup_printf("give it a width and height of at least %d, or "
                                                  "set scale_to_stream to FALSE",
                                                  side)
                                : g_strdup("set scale_to_stream to FALSE"));
        set_error(pair_error, TESSRA_ERROR_OVERLAY_SIZE,
                  "%s is %dx%d on stream %d (scaled by %s): %s", given.get(), truncate_to_int32(w),
                  truncate_to_int32(h), owner.stream_id, scale, advice.get());
        return;
    }
    set_error(pair_error, TESSRA_ERROR_OVERLAY_SIZE,
              "%s is %.0fx%.0f on stream %d (scaled by %s), too large for an overlay: give it a "
              "smaller size, or set scale_to_stream to FALSE",
              given.get(), w, h, owner.stream_id, scale);
}

// Whether a size can be drawn as it is given, without a scale.
bool fits_unscaled(tessra_color_space color_space, int32_t width, int32_t height) {
    ErrorPtr undefined;
    return round_and_fit(color_space, &width, &height, out(undefined));
}

} // namespace

bool size_for_stream(tessra_color_space color_space, bool scale, double factor,
                     const SizeOwner &owner, int32_t *width, int32_t *height, GError **pair_error) {
    if (*width < 1 || *height < 1) {
        set_size_error(pair_error, *width, *height);
        return false;
    }
    int32_t w = *width, h = *height;
    ErrorPtr undefined;
    if ((scale && !scale_size(factor, &w, &h)) ||
        !round_and_fit(color_space, &w, &h, out(undefined))) {
        // A size that fails as it is given keeps the words of the check without the scale.
        if (scale && fits_unscaled(color_space, *width, *height))
            set_scaled_size_error(pair_error, owner, factor, *width, *height);
        else
            set_size_error(pair_error, *width, *height);
        return false;
    }
    propagate(undefined, pair_error);
    *width = w;
    *height = h;
    return true;
}

bool size_for_stream(tessra_color_space color_space, bool scale, double factor, int32_t *width,
                     int32_t *height, GError **pair_error) {
    return size_for_stream(color_space, scale, factor, SizeOwner{-1, -1}, width, height,
                           pair_error);
}

namespace {

enum class PairOutcome { done, failed };

// What the steps of one pair work out and hand on to the next.
struct PairDraw {
    tessra_stream_info info = {};
    // The placement after the adjustment callback, with the size the pair is drawn at.
    Placement placement;
    double factor = 1.0;
    OverlayContext *context = nullptr;
    // The synced render callback, read once the adjustment callback has run, and with it
    // &timestamp; both nullptr for the plain render callback.
    tessra_synced_render_cb synced_cb = nullptr;
    tessra_timestamp timestamp = {0, 0};
    tessra_timestamp *frame_time = nullptr;
};

// The adjustment callback, the stream's scale and the size the pair is drawn at. False when
// the pair fails; "Undefined colorspace" comes with a size that is still drawn.
bool size_pair(const StreamRecord &stream, RegistryRecord &record, PairDraw &draw, ErrorPtr &pair) {
    draw.info = {stream.stream_id, stream.camera,   stream.width, stream.height,
                 stream.rotation,  stream.mirrored, stream.type};
    Placement &p = draw.placement;
    p = record;
    const tessra_settings &settings = stored_settings();
    if (settings.adjustment_cb != nullptr) {
        CallbackScope scope("the adjustment callback", held_stream_list | held_registry);
        settings.adjustment_cb(record.id, &draw.info, &p.pos_type, &p.x, &p.y, &p.width, &p.height,
                               record.user_data);
    }

    if (record.scale_to_stream && p.width >= 1 && p.height >= 1) {
        ErrorPtr scale_error;
        draw.factor = get_scale_factor(stream, out(scale_error));
        if (scale_error) {
            keep_first(pair, std::move(scale_error));
            return false;
        }
    }
    ErrorPtr size_error;
    const bool drawable = size_for_stream(record.color_space, record.scale_to_stream != 0,
                                          draw.factor, SizeOwner{record.id, stream.stream_id},
                                          &p.width, &p.height, out(size_error));
    keep_first(pair, std::move(size_error));
    return drawable;
}

// Makes the pair's service-side overlay, or moves or remakes the one it has. False when the
// pair fails.
bool make_context(StreamRecord &stream, RegistryRecord &record, PairDraw &draw, ErrorPtr &pair) {
    OverlayContextPtr &slot = stream.contexts[record.id];
    ErrorPtr local;
    const StreamKey key = {stream.stream_id, stream.camera, stream.swap};
    overlay_create_or_update(slot, key, draw.placement, record.color_space,
                             stream.changed_colors | record.changed_colors,
                             draw.frame_time != nullptr ? 1 : 0, record.id, out(local));
    if (local || !slot) {
        if (!local)
            set_error_literal(out(local), TESSRA_ERROR_GRAPHICS,
                              "Overlay context not initialized!");
        keep_first(pair, std::move(local));
        if (!slot)
            stream.contexts.erase(record.id);
        return false;
    }
    draw.context = slot.get();
    return true;
}

enum class BufferOutcome { ready, skipped, failed };

// Asks the service for a buffer of the pair's overlay.
BufferOutcome fetch_buffer(StreamRecord &stream, const RegistryRecord &record, PairDraw &draw,
                           ErrorPtr &pair) {
    ErrorPtr local;
    const int32_t code = overlay_get_buffer(draw.context, draw.frame_time, out(local));
    // No buffer for this pair now: skipped without failing, tried at the next redraw.
    if (services::is_no_buffer_code(code))
        return BufferOutcome::skipped;
    if (local) {
        keep_first(pair, std::move(local));
        // The service refused this overlay's request (it may have lost the overlay when
        // the overlay service restarted): the next redraw makes it anew instead of
        // asking for the same unknown overlay for ever.
        if (code > 0)
            stream.contexts.erase(record.id);
        return BufferOutcome::failed;
    }
    // A service code without an error text cannot happen; it counts as no buffer.
    return code != 0 ? BufferOutcome::skipped : BufferOutcome::ready;
}

// Hands the buffer to the application's render callback: the synced one when it is set.
void call_render_callback(const RegistryRecord &record, PairDraw &draw, void *rendering_context) {
    const Placement &p = draw.placement;
    if (draw.synced_cb != nullptr) {
        CallbackScope scope("the synced render callback", held_stream_list | held_registry);
        draw.synced_cb(rendering_context, record.id, &draw.info, p.pos_type, p.x, p.y, p.width,
                       p.height, &draw.timestamp, record.user_data);
        return;
    }
    const tessra_settings &settings = stored_settings();
    if (settings.render_cb != nullptr) {
        CallbackScope scope("the render callback", held_stream_list | held_registry);
        settings.render_cb(rendering_context, record.id, &draw.info, p.pos_type, p.x, p.y, p.width,
                           p.height, record.user_data);
    }
}

// Lets the application draw into the buffer; `error` says what failed in preparing or finishing
// the drawing.
void render(const RegistryRecord &record, PairDraw &draw, ErrorPtr &error) {
    void *rendering_context =
        backend_pre_render(draw.context, draw.context->buffer, draw.factor, out(error));
    if (error)
        return;
    call_render_callback(record, draw, rendering_context);
    backend_post_render(draw.context, draw.context->buffer, out(error));
}

// Lets the application draw into the buffer, then hands it back to the service.
PairOutcome render_and_submit(const RegistryRecord &record, PairDraw &draw, ErrorPtr &pair) {
    ErrorPtr rendered;
    render(record, draw, rendered);
    const bool render_failed = rendered != nullptr;
    keep_first(pair, std::move(rendered));

    // The buffer goes back to the service even when drawing it failed; only a failed
    // submission then marks the pair, and the drawing's error is the one reported.
    ErrorPtr submitted;
    if (!overlay_submit(draw.context, draw.frame_time, out(submitted))) {
        if (!render_failed)
            keep_first(pair, std::move(submitted));
        return PairOutcome::failed;
    }
    return PairOutcome::done;
}

// The steps of one pair of stream and overlay, up to the submission of its buffer. `failed`
// marks the pair for another try (its palette changes are kept); the error, if any, is in
// `pair` either way.
PairOutcome draw_pair_steps(StreamRecord &stream, RegistryRecord &record, const PassState &pass,
                            ErrorPtr &pair) {
    if (record.is_new && !pass.first_stream)
        record.retry = 1;
    record.is_new = 0;

    PairDraw draw;
    if (!size_pair(stream, record, draw, pair))
        return PairOutcome::failed;
    draw.synced_cb = synced_render_cb();
    if (draw.synced_cb != nullptr)
        draw.frame_time = &draw.timestamp;
    if (!make_context(stream, record, draw, pair))
        return PairOutcome::failed;
    switch (fetch_buffer(stream, record, draw, pair)) {
    case BufferOutcome::skipped:
        return PairOutcome::done;
    case BufferOutcome::failed:
        return PairOutcome::failed;
    case BufferOutcome::ready:
        break;
    }
    return render_and_submit(record, draw, pair);
}

void draw_pair(StreamRecord &stream, RegistryRecord &record, PassState &pass, GError **error) {
    ErrorPtr pair;
    if (draw_pair_steps(stream, record, pass, pair) == PairOutcome::failed) {
        stream.failed = 1;
        record.retry = 1;
    }
    gather(error, std::move(pair), pass);
}

// Drops the stream's contexts of overlays that are no longer registered (all of them when
// there is no registry).
void drop_unregistered_contexts(StreamRecord &stream, const RegistryTable *registry) {
    for (auto it = stream.contexts.begin(); it != stream.contexts.end();) {
        if (registry == nullptr || registry->count(it->first) == 0)
            it = stream.contexts.erase(it);
        else
            ++it;
    }
}

void draw_stream_in_pass(StreamRecord &stream, PassState &pass, GError **error) {
    auto lock = factory_lock();
    RegistryTable *registry = factory_table();
    drop_unregistered_contexts(stream, registry);
    if (registry == nullptr)
        return;
    for (auto &entry : *registry)
        draw_pair(stream, *entry.second, pass, error);
}

// Once every stream is drawn, an overlay that no pair marks for another try has sent its
// palette changes.
void settle_registry_marks() {
    auto lock = factory_lock();
    RegistryTable *registry = factory_table();
    if (registry == nullptr)
        return;
    for (auto &entry : *registry) {
        RegistryRecord &record = *entry.second;
        if (record.retry == 0 && record.is_new == 0)
            record.changed_colors = 0;
        record.retry = 0;
    }
}

void redraw_pass(StreamTable *table, PassState &pass, GError **error) {
    if (table == nullptr)
        return;
    pass.first_stream = true;
    for (auto &entry : *table) {
        StreamRecord &stream = *entry.second;
        ErrorPtr own;
        draw_stream_in_pass(stream, pass, out(own));
        merge_error(error, own.release());
        if (stream.failed == 0)
            stream.changed_colors = 0;
        pass.first_stream = false;
        stream.failed = 0;
    }
    settle_registry_marks();
}

} // namespace

void list_and_redraw(GError **error, GError **redraw_error) {
    auto lock = stream_lock();
    ErrorPtr listing;
    list_streams(out(listing));
    if (listing) {
        propagate(listing, error);
        return;
    }
    ErrorPtr drawn;
    redraw_streams(stream_list(), redraw_error != nullptr ? redraw_error : out(drawn));
}

void redraw_changed_stream(StreamRecord *stream) {
    ErrorPtr error;
    draw_stream(stream, out(error));
    if (!error)
        return;
    CharPtr remote(g_dbus_error_get_remote_error(error.get()));
    if (!remote)
        log_function(LOG_ERR, "on_streams_changed", "Failed to redraw streams: %s", error->message);
    else if (!is_remote_error(error.get(), services::error_no_such_stream) &&
             !is_remote_error(error.get(), services::error_wait))
        log_function(LOG_ERR, "on_streams_changed", "Failed to redraw streams: %s", remote.get());
}

void redraw_all(GError **error, bool *only_no_such_stream) {
    auto lock = stream_lock();
    uint64_t mask = palette_take_pending_mask();
    StreamTable *table = stream_list();
    if (mask != 0 && table != nullptr) {
        for (auto &entry : *table)
            entry.second->changed_colors |= mask;
    }
    PassState pass;
    redraw_pass(table, pass, error);
    if (only_no_such_stream != nullptr)
        *only_no_such_stream = pass.other_errors == 0;
}

void redraw_streams(StreamTable *table, GError **error) {
    PassState pass;
    redraw_pass(table, pass, error);
}

void draw_stream(StreamRecord *stream, GError **error) {
    PassState pass;
    draw_stream_in_pass(*stream, pass, error);
}

double get_scale_factor(const StreamRecord &stream, GError **error) {
    int32_t source_width = 0, source_height = 0;
    if (!lookup_source_resolution(stream.camera, &source_width, &source_height, error))
        return 1.0;
    double fw = static_cast<double>(stream.width) / source_width;
    double fh = static_cast<double>(stream.height) / source_height;
    return fw > fh ? fw : fh;
}

} // namespace tessra
