// SPDX-License-Identifier: MIT
// The camera's video streams, as the graphics service lists them, and the resolution of each
// camera source.
#pragma once

#include "overlay.h"
#include "tessra.h"

#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tessra {

struct StreamRecord {
    int32_t stream_id = -1;
    int32_t camera = -1;
    int32_t width = -1;
    int32_t height = -1;
    int32_t rotation = -1;
    int32_t type = TESSRA_STREAM_OTHER;
    int32_t mirrored = 0;
    int32_t swap = 0;
    ContextTable contexts;
    uint64_t changed_colors = 0;
    int32_t failed = 0;
};

using StreamTable = std::map<int32_t, std::unique_ptr<StreamRecord>>;

// Creates the stream list and the resolution cache, then looks up camera 1.
void init_streams(GError **error);
// Drops the stream proxy and destroys the stream list (and every service-side overlay), then
// the resolution cache.
void cleanup_streams();
// Removes every stream record.
void clear_streams();
// With the stream-list lock held: replaces the stream list with the streams the graphics
// service lists now (every record removed first, with its service-side overlays).
void list_streams(GError **error);

// Called by the change handler, with the stream-list lock held, for a stream it added or
// replaced.
using StreamChangedHook = void (*)(StreamRecord *stream);
void set_stream_changed_hook(StreamChangedHook hook);

// The stream-list lock; taken before the registry lock.
std::unique_lock<std::mutex> stream_lock();
// With the lock held: the stream list, or nullptr when there is none.
StreamTable *stream_list();

// Reads one entry of "GetManagedObjects" or "InterfacesAdded": an object path and its
// interfaces with their properties ("(oa{sa{sv}})" or the same as a dictionary entry).
// Returns the record when the stream is to get overlays, else nullptr.
std::unique_ptr<StreamRecord> get_stream_values(const char *object_path, GVariant *interfaces);

// The source resolution of a camera, from the cache or from the graphics service.
bool lookup_source_resolution(int32_t camera, int32_t *width, int32_t *height, GError **error);

} // namespace tessra
