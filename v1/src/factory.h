// SPDX-License-Identifier: MIT
// The overlay registry: the library's own copy of every overlay the application created.
#pragma once

#include "placement.h"
#include "tessra.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tessra {

// The overlay as the application described it (its placement before any stream's adjustment).
struct RegistryRecord : Placement {
    int32_t id = 0;
    gboolean scale_to_stream = FALSE;
    tessra_color_space color_space = TESSRA_CS_ARGB32;
    uint64_t changed_colors = 0;
    int32_t retry = 0;
    int32_t is_new = 1;
    void *user_data = nullptr;
};

using RegistryTable = std::map<int32_t, std::unique_ptr<RegistryRecord>>;

void factory_create_registry();
// Frees every record and sets the next id back to 1.
void factory_destroy_registry();
// Whether a registry exists: from a successful tessra_init() to tessra_cleanup().
bool factory_registry_exists();

// Stores a copy of `data` under a new id and returns it; -1 with an error when there is no
// registry (before tessra_init()) or no id is left. `changed_colors` is the mask of palette
// entries that differ from the service's default, which the overlay's first buffers carry.
int32_t factory_add_overlay(const tessra_overlay_data &data, void *user_data,
                            uint64_t changed_colors, GError **error);
// A new position or size for an overlay; false when no overlay has the id.
bool factory_set_position(int32_t id, tessra_pos_type pos_type, float x, float y);
bool factory_set_size(int32_t id, int32_t width, int32_t height);

// Removes and frees the record; an id that names no overlay (or no registry) changes nothing.
void factory_destroy_overlay(int32_t id);

// The registry lock; held for lookups and iteration, and by the redraw for a whole stream.
std::unique_lock<std::mutex> factory_lock();

// With the lock held: the record of an id, or nullptr.
RegistryRecord *factory_lookup(int32_t id);
// With the lock held: the table, or nullptr when there is no registry.
RegistryTable *factory_table();

} // namespace tessra
