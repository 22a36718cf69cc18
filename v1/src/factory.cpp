// SPDX-License-Identifier: MIT
#include "factory.h"

#include "error.h"
#include "lifetime.h"

#include <limits>

namespace tessra {
namespace {

// Keeps the overlay records in a map keyed by id, with one mutex guarding both the table and the
// id counter. The functions that create, change or remove records take the mutex themselves, while
// factory_lookup() and factory_table() rely on a caller that already holds it through
// factory_lock(). The mutex is not recursive, so a thread holding that lock must not call the
// self-locking functions.
std::mutex registry_mutex;
std::unique_ptr<RegistryTable> &registry = lives_until_exit<std::unique_ptr<RegistryTable>>();
int32_t next_id = 1;

} // namespace

void factory_create_registry() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // A table that already exists is freed with its records, but next_id carries on from where it
    // was.
    registry = std::make_unique<RegistryTable>();
}

void factory_destroy_registry() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    registry.reset();
    next_id = 1;
}

bool factory_registry_exists() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    return static_cast<bool>(registry);
}

int32_t factory_add_overlay(const tessra_overlay_data &data, void *user_data,
                            uint64_t changed_colors, GError **error) {
    // Filled in before locking to keep the critical section short; the early returns below free
    // it.
    auto record = std::make_unique<RegistryRecord>();
    record->anchor = data.anchor;
    record->pos_type = data.pos_type;
    record->x = data.x;
    record->y = data.y;
    record->width = data.width;
    record->height = data.height;
    record->z_order = data.z_order;
    record->scale_to_stream = data.scale_to_stream;
    record->color_space = data.color_space;
    record->changed_colors = changed_colors;
    record->retry = 0;
    record->is_new = 1;
    record->user_data = user_data;

    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!registry) {
        set_error_literal(error, TESSRA_ERROR_INVALID_ARGUMENT,
                          "The library is not initialized: call tessra_init() first");
        return -1;
    }
    // The largest id handed out is 2147483646; stopping here keeps the increment below from
    // overflowing. Erased ids are not reused while the counter runs.
    if (next_id == std::numeric_limits<int32_t>::max()) {
        set_error_literal(error, TESSRA_ERROR_INVALID_ARGUMENT, "No overlay ids left");
        return -1;
    }
    int32_t id = next_id++;
    record->id = id;
    registry->emplace(id, std::move(record));
    return id;
}

bool factory_set_position(int32_t id, tessra_pos_type pos_type, float x, float y) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // Also null when there is no registry. The lock stays held through the writes, so its other
    // holders never see a new x with an old y.
    RegistryRecord *record = factory_lookup(id);
    if (record == nullptr)
        return false;
    record->pos_type = pos_type;
    record->x = x;
    record->y = y;
    return true;
}

bool factory_set_size(int32_t id, int32_t width, int32_t height) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    RegistryRecord *record = factory_lookup(id);
    if (record == nullptr)
        return false;
    record->width = width;
    record->height = height;
    return true;
}

void factory_destroy_overlay(int32_t id) {
    // Ids start at 1, so a smaller one names no overlay.
    if (id < 1)
        return;
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (registry)
        registry->erase(id);
}

std::unique_lock<std::mutex> factory_lock() {
    return std::unique_lock<std::mutex>(registry_mutex);
}

RegistryRecord *factory_lookup(int32_t id) {
    if (!registry)
        return nullptr;
    // find() rather than operator[], which would insert an empty record for an unknown id. The
    // returned pointer survives other insertions, but not the record's removal, so use it only
    // under the lock.
    auto it = registry->find(id);
    return it == registry->end() ? nullptr : it->second.get();
}

RegistryTable *factory_table() {
    return registry.get();
}

} // namespace tessra
