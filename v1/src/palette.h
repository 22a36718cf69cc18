// SPDX-License-Identifier: MIT
// The palette store: the service's default palette, the working copy the application reads
// and changes, and the mask of entries changed since the last redraw took it.
#pragma once

#include "tessra.h"

#include <cstdint>
#include <vector>

namespace tessra {

// Replaces both palettes with `colors` (the service's default palette). The pending-change
// mask is not touched.
void palette_store_default(std::vector<tessra_palette_color> colors);
// Fetches the protocol version and the service's default palette over the command channel
// and keeps it as both palettes.
void palette_init(GError **error);
// Only entries 0 to 63 can be marked as changed, and so sent to the service.
constexpr int palette_max_changeable = 64;
void palette_free();
int32_t palette_get_size();
void palette_get_color(int index, tessra_palette_color *color, GError **error);
void palette_set_color(int index, const tessra_palette_color &color, GError **error);
// The working palette, or nullptr with an error when there is none.
const tessra_palette_color *palette_get(GError **error);
// Bit i set for every entry i whose working colour differs from the default one.
uint64_t palette_get_changed_mask(GError **error);
uint64_t palette_take_pending_mask();

} // namespace tessra
