// SPDX-License-Identifier: MIT
#include "palette.h"

#include "command_channel.h"
#include "error.h"
#include "lifetime.h"
#include "glib_ptr.h"

#include <mutex>

namespace tessra {
namespace {

// Holds the palette twice: the default as received and a working copy that callers read and
// change. palette_init fills both over the command channel, and palette_set_color then changes the
// working copy alone. Changes are tracked in two ways: a pending mask collects entries written
// since it was last taken, while palette_get_changed_mask compares the two copies afresh. An empty
// vector means there is no palette, and the accessors that need one then report an error.
std::vector<tessra_palette_color> &default_palette =
    lives_until_exit<std::vector<tessra_palette_color>>();
std::vector<tessra_palette_color> &working_palette =
    lives_until_exit<std::vector<tessra_palette_color>>();
int32_t palette_size = -1;
uint64_t pending_mask = 0;
// Guards pending_mask alone; the vectors and palette_size are accessed without it.
std::mutex mask_mutex;

bool same_color(const tessra_palette_color &a, const tessra_palette_color &b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha &&
           a.pixelate == b.pixelate;
}

constexpr const char *not_initialized = "Palette is not initialized";

} // namespace

void palette_store_default(std::vector<tessra_palette_color> colors) {
    palette_free();
    palette_size = static_cast<int32_t>(colors.size());
    default_palette = std::move(colors);
    working_palette = default_palette;
}

void palette_init(GError **error) {
    ErrorPtr local;
    get_command_channel(out(local));
    char version[version_size] = "";
    if (!local)
        get_supported_versions(version, sizeof version, out(local));
    if (local) {
        g_propagate_error(error, local.release());
        return;
    }
    CharPtr request(build_get_default_palette_request(version));
    tessra_palette_color *colors = nullptr;
    int32_t count = 0;
    get_default_palette(request.get(), &colors, &count, out(local));
    // Both palettes are still as they were here, since they are replaced only after a successful
    // fetch.
    if (local) {
        g_propagate_error(error, local.release());
        return;
    }
    std::vector<tessra_palette_color> received(colors, colors + count);
    g_free(colors);
    palette_store_default(std::move(received));
}

void palette_free() {
    default_palette = {};
    working_palette = {};
    palette_size = -1;
}

int32_t palette_get_size() {
    return palette_size;
}

void palette_get_color(int index, tessra_palette_color *color, GError **error) {
    if (working_palette.empty()) {
        set_error_literal(error, TESSRA_ERROR_SERVICE, not_initialized);
        return;
    }
    *color = working_palette[index];
}

void palette_set_color(int index, const tessra_palette_color &color, GError **error) {
    if (working_palette.empty()) {
        set_error_literal(error, TESSRA_ERROR_SERVICE, not_initialized);
        return;
    }
    if (same_color(working_palette[index], color))
        return;
    working_palette[index] = color;
    std::lock_guard<std::mutex> lock(mask_mutex);
    // Writing red 20 over a default of 10 in entry 3 sets bit 3 (mask 8); writing 10 back leaves
    // it set, though palette_get_changed_mask then finds no difference.
    pending_mask |= uint64_t{1} << (index % 64);
}

const tessra_palette_color *palette_get(GError **error) {
    if (working_palette.empty()) {
        set_error_literal(error, TESSRA_ERROR_SERVICE, not_initialized);
        return nullptr;
    }
    return working_palette.data();
}

uint64_t palette_get_changed_mask(GError **error) {
    if (working_palette.empty() || default_palette.empty()) {
        set_error_literal(error, TESSRA_ERROR_SERVICE, not_initialized);
        return 0;
    }
    uint64_t mask = 0;
    // The mask has one bit per entry, so entries from 64 on are not compared; shifting by 64 would
    // be undefined.
    for (int32_t i = 0; i < palette_size && i < 64; ++i) {
        if (!same_color(working_palette[i], default_palette[i]))
            mask |= uint64_t{1} << i;
    }
    return mask;
}

uint64_t palette_take_pending_mask() {
    // Reading and clearing under one lock keeps a bit set in between from being lost.
    std::lock_guard<std::mutex> lock(mask_mutex);
    uint64_t mask = pending_mask;
    pending_mask = 0;
    return mask;
}

} // namespace tessra
