// SPDX-License-Identifier: MIT
#include "stream.h"

#include "error.h"
#include "lifetime.h"
#include "glib_ptr.h"
#include "numeric.h"
#include "palette.h"
#include "services.h"
#include "settings.h"

#include <cstring>
#include <utility>

namespace tessra {
namespace {

using Resolution = std::pair<int32_t, int32_t>;

// Guards the stream table and the proxy below. It may be held while cache_mutex is taken, as
// get_stream_values() does through its lookup, so it must not be requested by code that holds
// cache_mutex.
std::mutex list_mutex;
std::unique_ptr<StreamTable> &streams = lives_until_exit<std::unique_ptr<StreamTable>>();
ObjectPtr<GDBusProxy> &stream_proxy = lives_until_exit<ObjectPtr<GDBusProxy>>();

// Guards the cache alone and is held only for a find or a store, not during a call to the service.
std::mutex cache_mutex;
std::unique_ptr<std::map<int32_t, Resolution>> &resolution_cache =
    lives_until_exit<std::unique_ptr<std::map<int32_t, Resolution>>>();

// The leading decimal number of a text ("12abc" reads 12); false when it has none.
bool read_leading_int(const char *text, int32_t *value) {
    // On failure `value` is left as it was, so a caller sees its own default: 0 in read_int(), -1
    // for a new record's camera.
    char *end = nullptr;
    gint64 v = g_ascii_strtoll(text, &end, 10);
    if (end == text)
        return false;
    *value = truncate_to_int32(static_cast<double>(v));
    return true;
}

// A base-10 integer as strtol reads it: 0 when the text holds no number.
int32_t read_int(const char *text) {
    int32_t value = 0;
    read_leading_int(text, &value);
    return value;
}

// Reads "%dx%d": optional blanks, a number, "x", a number; false when two numbers are not
// read or one of them does not fit.
bool parse_resolution(const char *text, int32_t *width, int32_t *height) {
    // For "1920x1080" the first read stops at "x" and the second starts right after it. Text after
    // the second number is ignored. The outputs are written only when both numbers are good.
    char *end = nullptr;
    // g_ascii_strtoll() reports overflow through errno and does not clear it on success, so an old
    // value has to be wiped first.
    errno = 0;
    gint64 w = g_ascii_strtoll(text, &end, 10);
    if (end == text || errno != 0 || w < G_MININT32 || w > G_MAXINT32 || *end != 'x')
        return false;
    const char *second = end + 1;
    if (g_ascii_isspace(*second) == FALSE && *second != '+' && *second != '-' &&
        !g_ascii_isdigit(*second) && *second != '\0')
        return false;
    gint64 h = g_ascii_strtoll(second, &end, 10);
    if (end == second || errno != 0 || h < G_MININT32 || h > G_MAXINT32)
        return false;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return true;
}

// A property of the wrong type is logged and skipped, which leaves the record's default in place.
// For the fields that start at -1 this makes get_stream_values() drop the stream.
bool has_type(GVariant *value, const char *type, const char *key) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE(type)))
        return true;
    log_function(LOG_WARNING, "get_stream_values", "Unexpected type %s of key: %s",
                 g_variant_get_type_string(value), key);
    return false;
}

// The match is exact, including case; an unknown name keeps `current`.
int32_t stream_type_of(const char *text, int32_t current) {
    static const struct {
        const char *name;
        tessra_stream_type type;
    } types[] = {{"jpeg", TESSRA_STREAM_JPEG}, {"h264", TESSRA_STREAM_H264},
                 {"h265", TESSRA_STREAM_H265}, {"ycbcr", TESSRA_STREAM_YCBCR},
                 {"vout", TESSRA_STREAM_VOUT}, {"other", TESSRA_STREAM_OTHER}};
    for (const auto &t : types) {
        if (std::strcmp(text, t.name) == 0)
            return t.type;
    }
    return current;
}

// Copies one property into the record. The type is checked before each read because the GVariant
// getters require a value of the matching type.
void read_property(StreamRecord &record, const char *key, GVariant *value) {
    if (std::strcmp(key, "Stream") == 0) {
        if (has_type(value, "i", key))
            record.stream_id = g_variant_get_int32(value);
    } else if (std::strcmp(key, "Camera") == 0) {
        if (has_type(value, "s", key)) {
            const char *text = g_variant_get_string(value, nullptr);
            // The quad view has no number of its own in the text and is stored as camera 0. Any
            // other text gives its leading number, or leaves -1 when it has none.
            if (std::strcmp(text, "quad") == 0)
                record.camera = 0;
            else
                read_leading_int(text, &record.camera);
        }
    } else if (std::strcmp(key, "Resolution") == 0) {
        if (has_type(value, "s", key)) {
            const char *text = g_variant_get_string(value, nullptr);
            // "1280x720" is split at the first "x" into "1280" and "720". Without an "x" both
            // sides stay -1 and the stream is dropped later.
            const char *x = std::strchr(text, 'x');
            if (x == nullptr) {
                log_function(LOG_ERR, "get_stream_values", "Failed to parse: %s", text);
            } else {
                CharPtr first(g_strndup(text, static_cast<gsize>(x - text)));
                record.width = read_int(first.get());
                record.height = read_int(x + 1);
            }
        }
    } else if (std::strcmp(key, "Rotation") == 0) {
        if (has_type(value, "i", key))
            record.rotation = g_variant_get_int32(value);
    } else if (std::strcmp(key, "Type") == 0) {
        if (has_type(value, "s", key))
            record.type = stream_type_of(g_variant_get_string(value, nullptr), record.type);
    } else if (std::strcmp(key, "MirrorEnabled") == 0) {
        if (has_type(value, "i", key))
            record.mirrored = g_variant_get_int32(value);
    } else if (std::strcmp(key, "Q7ARGBSwap") == 0) {
        if (has_type(value, "b", key))
            record.swap = g_variant_get_boolean(value) ? 1 : 0;
    } else {
        log_function(LOG_WARNING, "get_stream_values", "Unknown key: %s", key);
    }
}

// The number after the last "/" of an object path; false when there is none.
bool stream_id_of_path(const char *path, int32_t *id) {
    // "/a/b/12" gives 12. The digit test refuses a sign or blanks, which read_leading_int() would
    // accept.
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || !g_ascii_isdigit(slash[1]))
        return false;
    return read_leading_int(slash + 1, id);
}

// What the change handler does with a stream it added or changed (set by tessra_init()).
StreamChangedHook stream_changed = nullptr;

void on_streams_changed(GDBusProxy * /*proxy*/, const char * /*sender*/, const char *signal,
                        GVariant *parameters, gpointer /*user_data*/) {
    // Held for the whole handler, so the table cannot be replaced or destroyed between the check
    // below and the last use, and the hook runs under it as stream.h promises.
    auto lock = stream_lock();
    if (!streams)
        return;
    if (std::strcmp(signal, "InterfacesAdded") == 0) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
            TESSRA_LOG(LOG_WARNING, "Ignoring InterfacesAdded of type %s",
                       g_variant_get_type_string(parameters));
            return;
        }
        // "&o" borrows the path from `parameters`, while "@" returns a new reference to the
        // dictionary, which the owner below releases.
        const char *path = nullptr;
        GVariant *interfaces = nullptr;
        g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
        VariantPtr interfaces_owner(interfaces);
        std::unique_ptr<StreamRecord> record = get_stream_values(path, interfaces);
        if (!record) {
            // A stream that changed so that it gets no overlays any more (a ycbcr stream now,
            // or one the application refuses) loses the ones it had.
            int32_t id = -1;
            if (stream_id_of_path(path, &id))
                streams->erase(id);
            return;
        }
        // The raw pointer is taken before the move empties `record`; it stays valid because the
        // table then owns the same object. Storing under an id already present destroys the
        // earlier record.
        StreamRecord *kept = record.get();
        (*streams)[record->stream_id] = std::move(record);
        if (stream_changed != nullptr)
            stream_changed(kept);
    } else if (std::strcmp(signal, "InterfacesRemoved") == 0) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) {
            TESSRA_LOG(LOG_WARNING, "Ignoring InterfacesRemoved of type %s",
                       g_variant_get_type_string(parameters));
            return;
        }
        const char *path = nullptr;
        // The list of interface names is skipped: a removal that names any interface drops the
        // whole stream.
        g_variant_get(parameters, "(&o@as)", &path, nullptr);
        // Records are stored under their "Stream" property but removed by the number in the path,
        // so removal relies on the two being equal. Erasing an id that is not in the table does
        // nothing.
        int32_t id = -1;
        if (!stream_id_of_path(path, &id)) {
            TESSRA_LOG(LOG_WARNING, "No stream id in object path: %s", path);
            return;
        }
        streams->erase(id);
    }
}

// Called with the stream-list lock held. The handler is disconnected before the reference goes,
// since the proxy object may live on if something else holds one. The match is on function and
// user data, so the nullptr here must equal the one given to g_signal_connect().
void release_stream_proxy() {
    if (!stream_proxy)
        return;
    g_signal_handlers_disconnect_by_func(stream_proxy.get(),
                                         reinterpret_cast<gpointer>(on_streams_changed), nullptr);
    stream_proxy.reset();
}

} // namespace

std::unique_lock<std::mutex> stream_lock() {
    return std::unique_lock<std::mutex>(list_mutex);
}

// The pointer is good only while the caller keeps the lock, because cleanup_streams() destroys the
// table under it.
StreamTable *stream_list() {
    return streams.get();
}

void init_streams(GError **error) {
    {
        auto lock = stream_lock();
        if (!streams)
            streams = std::make_unique<StreamTable>();
    }
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        if (!resolution_cache)
            resolution_cache = std::make_unique<std::map<int32_t, Resolution>>();
    }
    // Done after the cache exists, so that the answer is kept. The values themselves are not used
    // here; a failed lookup reaches the caller through `error`.
    int32_t width = 0, height = 0;
    lookup_source_resolution(1, &width, &height, error);
}

void cleanup_streams() {
    {
        // Proxy and table go under one lock: a handler already waiting for it finds no table
        // afterwards and returns. The block ends before cache_mutex is taken, so the two are not
        // held together here.
        auto lock = stream_lock();
        release_stream_proxy();
        streams.reset();
    }
    std::lock_guard<std::mutex> lock(cache_mutex);
    resolution_cache.reset();
}

// Empties the table but keeps it, along with the proxy and its handler, so later signals can still
// add streams.
void clear_streams() {
    auto lock = stream_lock();
    if (streams)
        streams->clear();
}

void set_stream_changed_hook(StreamChangedHook hook) {
    stream_changed = hook;
}

void list_streams(GError **error) {
    // The proxy outlives the call, so the handler is connected once and not again at each listing.
    if (!stream_proxy) {
        GDBusProxy *proxy = g_dbus_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr, services::graphics_name,
            services::stream_path, services::object_manager_interface, nullptr, error);
        if (proxy == nullptr)
            return;
        stream_proxy.reset(proxy);
        // Connected before the list is fetched, so that changes made meanwhile are signalled too.
        // A handler on another thread waits for the lock the caller holds until the new list is in
        // place.
        g_signal_connect(proxy, "g-signal", G_CALLBACK(on_streams_changed), nullptr);
    }

    // A local error is needed so that the prefix can be added even when the caller passed no
    // `error`; g_propagate_error() then hands it over or frees it.
    ErrorPtr local;
    VariantPtr reply(g_dbus_proxy_call_sync(stream_proxy.get(), "GetManagedObjects", nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out(local)));
    // The child access and the iterator format below rely on exactly this type.
    expect_reply_type(reply, "(a{oa{sa{sv}}})", "GetManagedObjects", out(local));
    if (!reply) {
        GError *failure = local.release();
        g_prefix_error(&failure, "No result returned when getting list of streams: ");
        g_propagate_error(error, failure);
        return;
    }

    // Reached only with a good reply, so a failed call leaves the earlier list untouched.
    if (!streams)
        streams = std::make_unique<StreamTable>();
    streams->clear();

    VariantPtr objects(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, objects.get());
    const char *path = nullptr;
    GVariant *interfaces = nullptr;
    // g_variant_iter_next() gives a new reference to `interfaces` at each step, hence the owner
    // inside the loop; `path` is borrowed.
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        VariantPtr interfaces_owner(interfaces);
        std::unique_ptr<StreamRecord> record = get_stream_values(path, interfaces);
        if (record)
            (*streams)[record->stream_id] = std::move(record);
    }
}

std::unique_ptr<StreamRecord> get_stream_values(const char * /*object_path*/,
                                                GVariant *interfaces) {
    auto record = std::make_unique<StreamRecord>();
    // Only the first interface's properties are read. With no interface the record keeps its
    // defaults and is refused below.
    if (g_variant_n_children(interfaces) > 0) {
        VariantPtr first(g_variant_get_child_value(interfaces, 0));
        VariantPtr properties(g_variant_get_child_value(first.get(), 1));
        GVariantIter iter;
        g_variant_iter_init(&iter, properties.get());
        const char *key = nullptr;
        GVariant *value = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            VariantPtr value_owner(value);
            read_property(*record, key, value);
        }
    }
    record->changed_colors = palette_get_changed_mask(nullptr);

    // -1 marks a value that was missing or unreadable. These five fields are required; mirroring,
    // swap and type have usable defaults.
    if (record->stream_id == -1 || record->camera == -1 || record->width == -1 ||
        record->height == -1 || record->rotation == -1 || record->type == TESSRA_STREAM_YCBCR)
        return nullptr;
    tessra_stream_select_cb select = stored_settings().stream_select_cb;
    if (select != nullptr) {
        // Marks the thread for the length of the call, because the callback runs while the caller
        // holds the stream-list lock.
        CallbackScope scope("the stream-select callback", held_stream_list);
        if (!select(record->camera, record->width, record->height, record->rotation,
                    record->mirrored, record->type))
            return nullptr;
    }

    // Warm the cache for the stream's camera; a failure shows again where it matters.
    int32_t width = 0, height = 0;
    lookup_source_resolution(record->camera, &width, &height, nullptr);
    return record;
}

bool lookup_source_resolution(int32_t camera, int32_t *width, int32_t *height, GError **error) {
    {
        // The lock ends with this block, so a slow service does not hold up other lookups. Two
        // threads may then ask for the same camera at once; both store their answer and the later
        // one stays.
        std::lock_guard<std::mutex> lock(cache_mutex);
        if (resolution_cache) {
            auto it = resolution_cache->find(camera);
            if (it != resolution_cache->end()) {
                *width = it->second.first;
                *height = it->second.second;
                return true;
            }
        }
    }

    GDBusProxy *proxy = get_graphics_proxy(error);
    if (proxy == nullptr)
        return false;
    ErrorPtr local;
    VariantPtr reply(g_dbus_proxy_call_sync(proxy, "GetSourceResolution",
                                            g_variant_new("(i)", camera), G_DBUS_CALL_FLAGS_NONE,
                                            -1, nullptr, out(local)));
    expect_reply_type(reply, "(s)", "GetSourceResolution", out(local));
    if (!reply) {
        // The cached proxy is given up after a failed call, so the next lookup starts with a new
        // one.
        drop_graphics_proxy();
        g_propagate_error(error, local.release());
        return false;
    }
    // Borrowed from `reply`, which therefore has to live until the error message below is built.
    const char *text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    Resolution resolution;
    // A text that cannot be parsed is not cached, so the next lookup asks the service again.
    if (!parse_resolution(text, &resolution.first, &resolution.second)) {
        set_error(error, TESSRA_ERROR_SERVICE, "Could not parse the source resolution: \"%s\"",
                  text);
        return false;
    }
    *width = resolution.first;
    *height = resolution.second;
    std::lock_guard<std::mutex> lock(cache_mutex);
    // The cache does not exist before init_streams() or after cleanup_streams(); the caller still
    // gets its answer, which is just not kept.
    if (resolution_cache)
        (*resolution_cache)[camera] = resolution;
    return true;
}

} // namespace tessra
