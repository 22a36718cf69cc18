// SPDX-License-Identifier: MIT
#include "overlay.h"

#include "backend.h"
#include "command_channel.h"
#include "error.h"
#include "lifetime.h"
#include "glib_ptr.h"
#include "numeric.h"
#include "palette.h"
#include "services.h"
#include "settings.h"

#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

namespace tessra {
namespace {

// One buffer of a service-side overlay, as this context mapped it (or, for descriptor backends,
// holds its descriptor), with the length it was taken for.
struct HeldBuffer {
    UniqueFd fd;
    Mapping mapping;
    uint64_t length = 0;

    BackendBuffer view() const { return {mapping.get(), fd.get()}; }
};

// The library's whole record of one service-side overlay; backends see only its base.
// Destroying it removes the service-side overlay and releases what it holds.
struct ServiceOverlay : OverlayContext {
    ServiceOverlay() = default;
    ~ServiceOverlay();

    ObjectPtr<GDBusProxy> factory;
    CharPtr get_buffer_request;
    // The submitBuffer request, formatted anew into the same storage for every submission.
    std::string submit_request;
    CharPtr object_path;
    // The unique bus name that owned "com.vorn.Overlay2" when the overlay was made: its later
    // calls go there, so that after a restart of the service they cannot reach an overlay of
    // the new one that happens to have the same path.
    CharPtr service_owner;
    UniqueFd camera_device;
    // Buffer handle -> buffer. The buffers belong to this context alone: a service that hands
    // the same overlay id to another overlay, or a restarted one that counts its ids from the
    // start again, can never make one context use what another one mapped.
    std::map<int32_t, HeldBuffer> buffers;
    // Whether the buffers are descriptors (descriptor backends) rather than mappings; fixed
    // when the context is made.
    bool holds_fds = false;
    // Set when the service that made the overlay may be gone: the context is made anew at
    // its next redraw and asks for no buffer meanwhile.
    bool retired = false;
};

ServiceOverlay *service_overlay(OverlayContext *context) {
    return static_cast<ServiceOverlay *>(context);
}

// Stream id -> the contexts of that stream that exist, whatever their state.
using ContextSet = std::set<ServiceOverlay *>;
std::unique_ptr<std::map<int32_t, ContextSet>> &stream_table =
    lives_until_exit<std::unique_ptr<std::map<int32_t, ContextSet>>>();

// Where the context's calls go: the owner it was made with, else the well-known name.
const char *destination_of(const ServiceOverlay &context) {
    return context.service_owner ? context.service_owner.get() : services::overlay_name;
}

const char *anchor_text(tessra_anchor anchor) {
    return anchor == TESSRA_ANCHOR_CENTER ? "center" : "topleft";
}

const char *reference_text(tessra_pos_type pos_type) {
    return pos_type == TESSRA_POS_SOURCE_PIXELS ? "source" : "channel";
}

void register_context(ServiceOverlay &context) {
    if (!stream_table)
        stream_table = std::make_unique<std::map<int32_t, ContextSet>>();
    (*stream_table)[context.stream_id].insert(&context);
}

void unregister_context(ServiceOverlay &context) {
    if (!stream_table)
        return;
    auto stream = stream_table->find(context.stream_id);
    if (stream == stream_table->end())
        return;
    stream->second.erase(&context);
    if (stream->second.empty())
        stream_table->erase(stream);
}

// Unmaps or closes one buffer of a context; false when it has to stay in the table.
bool release_buffer(HeldBuffer &held) {
    if (held.fd.close() != 0) {
        log_message(LOG_ERR, "Unable to close fd and remove buffer in buffer_table with error: %m");
        return false;
    }
    if (held.mapping.unmap() != 0) {
        log_message(LOG_ERR, "Unable to munmap and remove buffer in buffer_table with error: %m");
        return false;
    }
    return true;
}

void release_buffers(ServiceOverlay &context) {
    for (auto it = context.buffers.begin(); it != context.buffers.end();) {
        if (release_buffer(it->second))
            it = context.buffers.erase(it);
        else
            ++it;
    }
    context.buffer = {};
}

// The size of what a descriptor refers to, or -1 when it cannot be told (a device whose size
// the kernel does not report).
off_t size_of(int fd) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        return status.st_size;
    const off_t end = lseek(fd, 0, SEEK_END);
    return end > 0 ? end : -1;
}

// Maps a new buffer, or takes its descriptor for descriptor backends.
bool take_buffer(ServiceOverlay &context, UniqueFd received, HeldBuffer &held, GError **error) {
    if (context.holds_fds) {
        held.fd = std::move(received);
        return true;
    }
    int fd = context.camera_device.get();
    off_t offset = context.buffer_handle;
    if (protocol_passes_descriptors()) {
        fd = received.get();
        offset = 0;
        // A short descriptor would fault on the application's first write past its end.
        off_t size = lseek(fd, 0, SEEK_END);
        if (size >= 0 && static_cast<uint64_t>(size) < context.buffer_size) {
            set_error(error, TESSRA_ERROR_GRAPHICS,
                      "Failed to mmap the overlay buffer: the buffer holds %lld bytes of %llu",
                      static_cast<long long>(size),
                      static_cast<unsigned long long>(context.buffer_size));
            return false;
        }
    } else {
        // In the camera device the buffer must lie wholly inside the device: a mapping that
        // runs past its end faults on the first write there.
        const off_t device_size = size_of(fd);
        const bool outside =
            offset < 0 || (device_size >= 0 &&
                           (static_cast<uint64_t>(offset) > static_cast<uint64_t>(device_size) ||
                            context.buffer_size > static_cast<uint64_t>(device_size - offset)));
        if (outside) {
            set_error(error, TESSRA_ERROR_GRAPHICS,
                      "Failed to mmap the overlay buffer: %llu bytes at offset %lld do not lie "
                      "in the camera device of %lld bytes",
                      static_cast<unsigned long long>(context.buffer_size),
                      static_cast<long long>(offset), static_cast<long long>(device_size));
            return false;
        }
    }
    void *address =
        mmap(nullptr, context.buffer_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    if (address == MAP_FAILED) {
        set_error(error, TESSRA_ERROR_GRAPHICS, "Failed to mmap the overlay buffer: %s",
                  g_strerror(errno));
        return false;
    }
    held.mapping = Mapping(address, context.buffer_size);
    return true;
}

// Removes the service-side overlay; a failure is nobody's to hear of.
void remove_service_overlay(ServiceOverlay &context) {
    if (!context.object_path || context.object_path.get()[0] == '\0')
        return;
    if (!context.factory)
        context.factory.reset(make_factory_proxy(nullptr));
    if (context.factory) {
        VariantPtr reply(g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(context.factory.get()), destination_of(context),
            services::factory_path, services::factory_interface, "RemoveOverlay",
            g_variant_new("(o)", context.object_path.get()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr));
    }
    context.object_path.reset();
}

ServiceOverlay::~ServiceOverlay() {
    unregister_context(*this);
    release_buffers(*this);
    camera_device.reset();
    remove_service_overlay(*this);
    factory.reset();
    // The backend data goes with the base, last.
}

// Gives a context up: its buffers go, and with `remove` its service-side overlay too; the
// redraw makes it anew.
void retire(ServiceOverlay &context, bool remove) {
    release_buffers(context);
    if (remove)
        remove_service_overlay(context);
    context.object_path.reset();
    context.get_buffer_request.reset();
    context.camera_device.reset();
    context.service_id = -1;
    context.retired = true;
}

void retire_all(bool remove) {
    if (!stream_table)
        return;
    for (auto &[stream_id, contexts] : *stream_table) {
        for (ServiceOverlay *context : contexts) {
            if (!context->retired)
                retire(*context, remove);
        }
    }
}

// A new command socket: the contexts made over the old one are made anew.
void on_command_channel_replaced() {
    retire_all(true);
}

// Whether a context of the same service already has this overlay id.
bool service_id_taken(int32_t service_id) {
    if (!stream_table)
        return false;
    for (const auto &[stream_id, contexts] : *stream_table) {
        for (const ServiceOverlay *context : contexts) {
            if (!context->retired && context->service_id == service_id)
                return true;
        }
    }
    return false;
}

void add_text(GVariantBuilder *builder, const char *key, const char *value) {
    g_variant_builder_add(builder, "{ss}", key, value);
}

void add_number(GVariantBuilder *builder, const char *key, int32_t value) {
    char text[16];
    g_snprintf(text, sizeof text, "%d", value);
    add_text(builder, key, text);
}

// Moves an overlay of the same size in place; on success the context holds the new place.
bool set_properties(ServiceOverlay &context, const Placement &p) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    if (p.z_order != context.z_order)
        add_number(&builder, "ZIndex", p.z_order);
    CharPtr position(overlay_position_text(p.pos_type, p.x, p.y));
    add_text(&builder, "Position", position.get());
    add_text(&builder, "AnchorPoint", anchor_text(p.anchor));
    // A move between source pixels and the other position types changes what the service
    // measures "Position" in.
    if ((p.pos_type == TESSRA_POS_SOURCE_PIXELS) != (context.pos_type == TESSRA_POS_SOURCE_PIXELS))
        add_text(&builder, "Reference", reference_text(p.pos_type));
    ErrorPtr error;
    VariantPtr reply(g_dbus_connection_call_sync(g_dbus_proxy_get_connection(context.factory.get()),
                                                 destination_of(context), context.object_path.get(),
                                                 services::overlay_interface, "SetProperties",
                                                 g_variant_new("(a{ss})", &builder), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out(error)));
    if (!reply)
        return false;
    context.anchor = p.anchor;
    context.pos_type = p.pos_type;
    context.x = p.x;
    context.y = p.y;
    context.z_order = p.z_order;
    return true;
}

int32_t read_service_id(ServiceOverlay &context, GError **error) {
    VariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(context.factory.get()), destination_of(context),
        context.object_path.get(), services::properties_interface, "Get",
        g_variant_new("(ss)", services::overlay_interface, "OverlayId"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    if (reply) {
        VariantPtr value;
        GVariant *inner = nullptr;
        g_variant_get(reply.get(), "(v)", &inner);
        value.reset(inner);
        if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32))
            return g_variant_get_int32(value.get());
    }
    set_error_literal(error, TESSRA_ERROR_SERVICE, "No result returned when getting the id");
    return -1;
}

bool open_camera_device(ServiceOverlay &context, GError **error) {
    ErrorPtr local;
    int32_t handle = -1, count = 0;
    context.camera_device.reset(
        call_for_descriptor("OpenCameraDevice", &handle, &count, out(local)));
    if (!context.camera_device.valid() && !local)
        g_set_error(out(local), G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "OpenCameraDevice returned no descriptor for handle %d", handle);
    if (local)
        g_propagate_error(error, local.release());
    return context.camera_device.valid();
}

} // namespace

void OverlayContextDeleter::operator()(OverlayContext *context) const {
    delete service_overlay(context);
}

char *overlay_position_text(tessra_pos_type pos_type, float x, float y) {
    switch (pos_type) {
    case TESSRA_POS_TOPLEFT:
        return g_strdup("topleft");
    case TESSRA_POS_TOPRIGHT:
        return g_strdup("topright");
    case TESSRA_POS_BOTTOMLEFT:
        return g_strdup("bottomleft");
    case TESSRA_POS_BOTTOMRIGHT:
        return g_strdup("bottomright");
    case TESSRA_POS_SOURCE_PIXELS:
        return g_strdup_printf("%dx%d", truncate_to_int32(x), truncate_to_int32(y));
    case TESSRA_POS_RELATIVE:
        break;
    default:
        x = 0.0f;
        y = 0.0f;
        break;
    }
    // The service reads a C number whatever the application's locale is.
    // "%f" of any float: a sign, 39 digits, the point, 6 decimals and the NUL.
    char tx[48];
    char ty[48];
    g_ascii_formatd(tx, sizeof tx, "%f", x);
    g_ascii_formatd(ty, sizeof ty, "%f", y);
    return g_strdup_printf("%sx%s", tx, ty);
}

uint64_t overlay_buffer_size(tessra_color_space color_space, int32_t width, int32_t height) {
    uint64_t pixels = static_cast<uint64_t>(std::max(width, 0)) * std::max(height, 0);
    switch (color_space) {
    case TESSRA_CS_PALETTE_4BIT:
        return pixels / 2;
    case TESSRA_CS_PALETTE_1BIT:
        return pixels / 8;
    default:
        return pixels * 4;
    }
}

int overlay_create_or_update(OverlayContextPtr &slot, const StreamKey &stream,
                             const Placement &placement, tessra_color_space color_space,
                             uint64_t changed_colors, int synced, int32_t overlay_id,
                             GError **error) {
    Placement p = placement;
    if (slot)
        slot->changed_colors = changed_colors;

    // A command socket lost since the last redraw is made anew first: that retires every
    // context made over the old one, and this pair's is then made anew right here.
    ErrorPtr local;
    get_command_channel(out(local));
    if (local) {
        g_propagate_error(error, local.release());
        return 0;
    }

    backend_adjust_size(&p.width, &p.height, out(local));
    if (local) {
        g_propagate_error(error, local.release());
        return 0;
    }

    if (p.pos_type != TESSRA_POS_SOURCE_PIXELS) {
        p.x = std::clamp(p.x, -1.0f, 1.0f);
        p.y = std::clamp(p.y, -1.0f, 1.0f);
    }

    // A context whose service may have restarted is made anew; so is one made for the other
    // render callback, which asks for its buffers the other way ("SwapMethod" and the timestamp
    // of getBuffer), like a resize.
    if (slot && !service_overlay(slot.get())->retired && slot->width == p.width &&
        slot->height == p.height && slot->synced == synced) {
        if (slot->x == p.x && slot->y == p.y && slot->z_order == p.z_order &&
            slot->pos_type == p.pos_type && slot->anchor == p.anchor)
            return 0;
        if (set_properties(*service_overlay(slot.get()), p))
            return 0;
    }
    slot.reset();

    OverlayContextPtr owner(new ServiceOverlay());
    ServiceOverlay &context = *service_overlay(owner.get());
    context.factory.reset(make_factory_proxy(out(local)));
    if (!context.factory) {
        g_propagate_error(error, local.release());
        return 0;
    }
    context.service_owner.reset(g_dbus_proxy_get_name_owner(context.factory.get()));
    context.camera = stream.camera;
    context.stream_id = stream.stream_id;
    context.swap = stream.swap;
    context.anchor = p.anchor;
    context.pos_type = p.pos_type;
    context.x = p.x;
    context.y = p.y;
    context.width = p.width;
    context.height = p.height;
    context.z_order = p.z_order;
    context.color_space = color_space;
    context.changed_colors = changed_colors;
    context.buffer_size = overlay_buffer_size(color_space, p.width, p.height);
    context.pixel_count = static_cast<uint32_t>(static_cast<uint64_t>(p.width) * p.height);
    context.swap_routine = swap_routine_for(color_space);
    context.overlay_id = overlay_id;
    context.backend_data = backend_create_data(out(local));
    context.manual_sync = manual_dma_sync();
    context.synced = synced;

    if (!local)
        get_command_channel(out(local));
    if (!local)
        refresh_protocol(out(local));
    int is_fd = 0;
    if (!local)
        is_fd = backend_buffer_is_fd(out(local));
    if (local) {
        g_propagate_error(error, local.release());
        return 0;
    }
    context.holds_fds = is_fd != 0;
    if (is_fd && !protocol_passes_descriptors()) {
        set_error_literal(error, TESSRA_ERROR_GRAPHICS, "Backend not compatible on this chip");
        return 0;
    }

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    if (stream.stream_id != -1)
        add_number(&builder, "Stream", stream.stream_id);
    add_number(&builder, "ZIndex", p.z_order);
    CharPtr position(overlay_position_text(p.pos_type, p.x, p.y));
    add_text(&builder, "Position", position.get());
    CharPtr size(g_strdup_printf("%dx%d", p.width, p.height));
    add_text(&builder, "Size", size.get());
    add_text(&builder, "NbrOfBuffers", "3");
    add_text(&builder, "SwapMethod", synced ? "nearest" : "last");
    add_text(&builder, "Reference", reference_text(p.pos_type));
    add_text(&builder, "AnchorPoint", anchor_text(p.anchor));
    if (color_space == TESSRA_CS_PALETTE_4BIT)
        add_text(&builder, "OverlayFormat", "palette");
    else if (color_space == TESSRA_CS_PALETTE_1BIT)
        add_text(&builder, "OverlayFormat", "palette_1_bit");
    add_text(&builder, "ManualDmaSync", context.manual_sync ? "true" : "false");

    VariantPtr reply(g_dbus_proxy_call_sync(context.factory.get(), "CreateOverlay",
                                            g_variant_new("(a{ss})", &builder),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out(local)));
    expect_reply_type(reply, "(o)", "CreateOverlay", out(local));
    if (!reply) {
        g_propagate_error(error, local.release());
        return 0;
    }
    const char *path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    context.object_path.reset(g_strdup(path));
    if (path[0] == '\0') {
        set_error_literal(error, TESSRA_ERROR_GRAPHICS, "Failed to get overlay handle");
        return 0;
    }

    context.service_id = read_service_id(context, out(local));
    if (!local && context.service_id == -1)
        set_error_literal(out(local), TESSRA_ERROR_SERVICE,
                          "The overlay service gave the overlay no id (OverlayId -1)");
    else if (!local && service_id_taken(context.service_id))
        set_error(out(local), TESSRA_ERROR_SERVICE,
                  "The overlay service gave the overlay id %d to two overlays", context.service_id);
    if (local) {
        // The overlay exists on the service, but cannot be drawn: it goes again, and the
        // next redraw tries anew.
        g_propagate_error(error, local.release());
        return 0;
    }
    context.get_buffer_request.reset(
        build_get_buffer_request(protocol_version(), context.service_id, synced != 0));

    if (!protocol_passes_descriptors() && !open_camera_device(context, error))
        return 0;

    register_context(context);
    slot = std::move(owner);
    return 1;
}

int32_t overlay_get_buffer(OverlayContext *base, tessra_timestamp *timestamp, GError **error) {
    ServiceOverlay &context = *service_overlay(base);
    context.buffer_handle = -1;
    context.buffer = {};

    ErrorPtr local;
    int is_fd = backend_buffer_is_fd(out(local));
    if (local) {
        g_propagate_error(error, local.release());
        return -1;
    }
    // A command socket made anew here retires every context first, this one among them; the
    // request must not go out over the new socket then.
    get_command_channel(out(local));
    if (local) {
        g_propagate_error(error, local.release());
        return -1;
    }
    if (!context.get_buffer_request || context.retired) {
        set_error_literal(error, TESSRA_ERROR_GRAPHICS, "Overlay context not initialized!");
        return -1;
    }
    if ((is_fd != 0) != context.holds_fds) {
        set_error_literal(error, TESSRA_ERROR_BACKEND, "The overlay was made for another backend");
        return -1;
    }
    UniqueFd received;
    int32_t code = get_buffer(context.get_buffer_request.get(),
                              protocol_passes_descriptors() ? &received : nullptr,
                              &context.buffer_handle, timestamp, out(local));
    if (local) {
        g_propagate_error(error, local.release());
        return code;
    }
    if (protocol_passes_descriptors() && !received.valid())
        return code;

    auto known = context.buffers.find(context.buffer_handle);
    if (known != context.buffers.end()) {
        // Mapped by this context with its own size; checked all the same before every use.
        if (known->second.length != context.buffer_size) {
            set_error(error, TESSRA_ERROR_GRAPHICS,
                      "Buffer %d was mapped with %llu bytes, the overlay needs %llu",
                      context.buffer_handle, static_cast<unsigned long long>(known->second.length),
                      static_cast<unsigned long long>(context.buffer_size));
            return -1;
        }
        context.buffer = known->second.view();
        return 0;
    }
    HeldBuffer held;
    held.length = context.buffer_size;
    if (!take_buffer(context, std::move(received), held, error))
        return -1;
    // The table owns the buffer; the context's `buffer` is only the view the backend draws
    // through.
    const HeldBuffer &placed =
        context.buffers.emplace(context.buffer_handle, std::move(held)).first->second;
    context.buffer = placed.view();
    return 0;
}

bool overlay_submit(OverlayContext *base, const tessra_timestamp *timestamp, GError **error) {
    ServiceOverlay &context = *service_overlay(base);
    CharPtr palette_fragment;
    if (context.changed_colors != 0) {
        const tessra_palette_color *palette = palette_get(error);
        if (palette == nullptr)
            return false;
        palette_fragment.reset(
            build_palette_fragment(palette, palette_get_size(), &context.changed_colors));
    }
    char timestamp_fragment[timestamp_fragment_size] = "";
    if (timestamp != nullptr)
        format_timestamp_fragment(timestamp_fragment, *timestamp);
    format_submit_buffer_request(context.submit_request, protocol_version(), context.service_id,
                                 context.buffer_handle, timestamp_fragment,
                                 palette_fragment ? palette_fragment.get() : "");
    ErrorPtr local;
    submit_buffer(context.submit_request.c_str(), out(local));
    if (local) {
        g_propagate_error(error, local.release());
        return false;
    }
    return true;
}

void overlay_retire_all() {
    retire_all(false);
}

void overlay_retire_other_owners(const char *owner) {
    if (!stream_table)
        return;
    for (auto &[stream_id, contexts] : *stream_table) {
        for (ServiceOverlay *context : contexts) {
            if (!context->retired && context->service_owner &&
                g_strcmp0(context->service_owner.get(), owner) != 0)
                retire(*context, false);
        }
    }
}

void overlay_watch_command_channel() {
    set_command_channel_replaced_hook(on_command_channel_replaced);
}

void overlay_release_service_state() {
    drop_graphics_proxy();
    close_command_channel();
    if (stream_table && !stream_table->empty())
        log_message(LOG_ERR, "stream_table not zero. Possible memory leak.");
    stream_table.reset();
}

} // namespace tessra
