// SPDX-License-Identifier: MIT
// The bus side of the virtual camera: the graphics service's objects, the stream manager, the
// overlay factory and its overlay objects, the two bus names, and the objects of extensions.
#include "camera_impl.h"

#include <gio/gunixfdlist.h>

#include <climits>

namespace tessra::virtcam {

namespace {

// The handlers unpack arguments without checking types because GDBus compares each incoming call
// with the signature declared in these XML texts and refuses a mismatch itself. register_objects
// parses the texts, so changing a type here means changing the matching g_variant_get or
// g_variant_new format in the handler.
const char kGraphicsXml[] = R"(<node>
  <interface name='com.vorn.Graphics2.Overlay'>
    <method name='GetCommandChannel'>
      <arg type='h' name='channel' direction='out'/>
    </method>
    <method name='GetSourceResolution'>
      <arg type='i' name='camera' direction='in'/>
      <arg type='s' name='resolution' direction='out'/>
    </method>
    <method name='OpenCameraDevice'>
      <arg type='h' name='device' direction='out'/>
    </method>
  </interface>
</node>)";

// The signals are declared for introspection only. emit_stream_added and emit_stream_removed build
// the bodies by hand, so these argument types and the format strings there have to stay in step.
const char kStreamXml[] = R"(<node>
  <interface name='org.freedesktop.DBus.ObjectManager'>
    <method name='GetManagedObjects'>
      <arg type='a{oa{sa{sv}}}' name='objects' direction='out'/>
    </method>
    <signal name='InterfacesAdded'>
      <arg type='o' name='object_path'/>
      <arg type='a{sa{sv}}' name='interfaces_and_properties'/>
    </signal>
    <signal name='InterfacesRemoved'>
      <arg type='o' name='object_path'/>
      <arg type='as' name='interfaces'/>
    </signal>
  </interface>
</node>)";

const char kFactoryXml[] = R"(<node>
  <interface name='com.vorn.Overlay2.Factory'>
    <method name='CreateOverlay'>
      <arg type='a{ss}' name='properties' direction='in'/>
      <arg type='o' name='overlay' direction='out'/>
    </method>
    <method name='RemoveOverlay'>
      <arg type='o' name='overlay' direction='in'/>
    </method>
  </interface>
</node>)";

// The overlay object answers org.freedesktop.DBus.Properties itself, so that "Get" of
// "OverlayId" is recorded and can fail like any other call.
const char kOverlayXml[] = R"(<node>
  <interface name='com.vorn.Overlay2.Overlay'>
    <method name='SetProperties'>
      <arg type='a{ss}' name='properties' direction='in'/>
    </method>
    <property name='OverlayId' type='i' access='read'/>
  </interface>
  <interface name='org.freedesktop.DBus.Properties'>
    <method name='Get'>
      <arg type='s' name='interface_name' direction='in'/>
      <arg type='s' name='property_name' direction='in'/>
      <arg type='v' name='value' direction='out'/>
    </method>
    <method name='GetAll'>
      <arg type='s' name='interface_name' direction='in'/>
      <arg type='a{sv}' name='properties' direction='out'/>
    </method>
    <method name='Set'>
      <arg type='s' name='interface_name' direction='in'/>
      <arg type='s' name='property_name' direction='in'/>
      <arg type='v' name='value' direction='in'/>
    </method>
  </interface>
</node>)";

// The largest accepted side, inclusive. At 8192 by 8192 an argb32 buffer takes 67108864 * 4 =
// 268435456 bytes, which bounds what one CreateOverlay can ask for per buffer.
constexpr int kMaxOverlaySide = 8192;
constexpr int kMaxBuffers = 64;

using Impl = VirtualCamera::Impl;

// User data of an overlay's D-Bus registrations. It carries the id and not a pointer to the
// OverlayState, so a call that arrives after the overlay has left the map fails a lookup instead
// of touching freed memory. Each registration gets its own copy, since GDBus frees the data once
// per registration.
struct OverlayRef {
    Impl *impl;
    int id;
};

void free_overlay_ref(gpointer p) {
    delete static_cast<OverlayRef *>(p);
}

// Copies an a{ss} into pairs in the order the client sent them. The "&s" format only borrows the
// strings from the variant, so emplace_back has to copy them before the caller drops it.
std::vector<std::pair<std::string, std::string>> read_dictionary(GVariant *dict) {
    std::vector<std::pair<std::string, std::string>> entries;
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    const char *key = nullptr, *value = nullptr;
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
        entries.emplace_back(key, value);
    return entries;
}

// A linear search in which the first match wins if a key is repeated. The result points into the
// vector and is valid only until the vector is changed or destroyed; null means the key is absent,
// which is different from an empty value.
const std::string *find_entry(const std::vector<std::pair<std::string, std::string>> &entries,
                              const char *key) {
    for (const auto &[k, v] : entries) {
        if (k == key)
            return &v;
    }
    return nullptr;
}

// Answers with a single descriptor and consumes the invocation on both paths. The list duplicates
// the descriptor, so ours can close when this function returns. The "h" in the body is not a
// descriptor number but an index into the list, here 0 because the list starts empty.
void return_fd(GDBusMethodInvocation *invocation, UniqueFd fd) {
    ObjectPtr<GUnixFDList> list(g_unix_fd_list_new());
    ErrorPtr err;
    const int index = g_unix_fd_list_append(list.get(), fd.get(), out(err));
    if (index < 0) {
        g_dbus_method_invocation_return_gerror(invocation, err.get());
        return;
    }
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index),
                                                            list.get());
}

// --- com.vorn.Graphics2.Overlay ---

void on_graphics_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                      const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                      gpointer data) {
    Impl &d = *static_cast<Impl *>(data);
    // When begin_call returns false the invocation has already been answered or is being held for
    // later, so touching it again would answer it twice. Each handler in this document starts with
    // this check.
    if (!d.begin_call(invocation))
        return;
    const std::string m = method;
    if (m == "GetCommandChannel") {
        ErrorPtr err;
        const char *sender = g_dbus_method_invocation_get_sender(invocation);
        UniqueFd peer = d.open_channel(sender ? sender : "", out(err));
        if (!peer.valid()) {
            g_dbus_method_invocation_return_gerror(invocation, err.get());
            return;
        }
        // Watched only once the channel exists, so that when the client leaves the bus
        // client_vanished finds the channel and closes it. The watch is shared with overlays made
        // by the same client.
        d.watch_client(sender ? sender : "");
        return_fd(invocation, std::move(peer));
    } else if (m == "GetSourceResolution") {
        gint32 camera = 0;
        g_variant_get(parameters, "(i)", &camera);
        std::string text;
        bool found = false;
        {
            // The text is copied out while the mutex is held and the reply is built after it is
            // released, so no reference into the map outlives the lock.
            std::lock_guard<std::mutex> lock(d.mutex);
            auto it = d.cameras.find(camera);
            if (it != d.cameras.end()) {
                text = it->second;
                found = true;
            }
        }
        if (!found) {
            g_dbus_method_invocation_return_dbus_error(invocation, kErrorNoSuchCamera,
                                                       "No such camera");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text.c_str()));
    } else if (m == "OpenCameraDevice") {
        ErrorPtr err;
        UniqueFd fd;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            // The duplicate is made under the mutex because drop_overlays resets the device under
            // the same mutex. The client gets a descriptor of its own and can close it without
            // affecting the camera's.
            fd = d.device.dup(out(err));
        }
        if (!fd.valid()) {
            g_dbus_method_invocation_return_gerror(invocation, err.get());
            return;
        }
        return_fd(invocation, std::move(fd));
    }
}

// --- org.freedesktop.DBus.ObjectManager on the stream manager ---

void on_stream_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                    const gchar *method, GVariant *, GDBusMethodInvocation *invocation,
                    gpointer data) {
    Impl &d = *static_cast<Impl *>(data);
    if (!d.begin_call(invocation))
        return;
    if (g_strcmp0(method, "GetManagedObjects") != 0)
        return;
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    {
        // The lock covers the whole walk, so the reply is one consistent snapshot of the streams.
        // With no streams the client gets an empty dictionary, not an error.
        std::lock_guard<std::mutex> lock(d.mutex);
        for (const auto &[id, stream] : d.streams) {
            VariantPtr ifaces(d.stream_interfaces(stream));
            g_variant_builder_add(&objects, "{o@a{sa{sv}}}", Impl::stream_path(id).c_str(),
                                  ifaces.get());
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{oa{sa{sv}}})", &objects));
}

// --- com.vorn.Overlay2.Factory ---

void create_overlay(Impl &d, GVariant *parameters, GDBusMethodInvocation *invocation);
void remove_overlay(Impl &d, GVariant *parameters, GDBusMethodInvocation *invocation);

void on_factory_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                     const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                     gpointer data) {
    Impl &d = *static_cast<Impl *>(data);
    if (!d.begin_call(invocation))
        return;
    if (g_strcmp0(method, "CreateOverlay") == 0)
        create_overlay(d, parameters, invocation);
    else if (g_strcmp0(method, "RemoveOverlay") == 0)
        remove_overlay(d, parameters, invocation);
}

void on_overlay_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                     GVariant *, GDBusMethodInvocation *, gpointer);

// One table serves both interfaces of an overlay; on_overlay_call tells them apart by interface
// name. The property getter and setter are null because reads arrive as ordinary "Get" and
// "GetAll" method calls.
const GDBusInterfaceVTable kOverlayVTable = {on_overlay_call, nullptr, nullptr, {}};

// Checks a CreateOverlay dictionary; on success fills in the new overlay's geometry.
bool check_create(const Impl &d, const std::vector<std::pair<std::string, std::string>> &entries,
                  OverlayState &overlay, int &buffers, size_t &buffer_size, const char **error_name,
                  std::string &message) {
    *error_name = kErrorInvalidArgument;
    // The caller must hold the mutex, since the stream map is read here. The stream is checked
    // before anything else, so a request with both an unknown stream and a bad Size fails with the
    // no-such-stream error. The checks after it keep the invalid-argument name set above.
    const std::string *stream = find_entry(entries, "Stream");
    long long stream_id = -1;
    // The range is tested before the cast to int. Without it 4294967297 would be cut down to 1 and
    // the overlay would be attached to stream 1.
    if (!stream || !parse_int(*stream, stream_id) || stream_id < INT_MIN || stream_id > INT_MAX ||
        d.streams.count(static_cast<int>(stream_id)) == 0) {
        *error_name = kErrorNoSuchStream;
        message = "No such stream: " + (stream ? *stream : std::string("(none)"));
        return false;
    }
    const std::string *size = find_entry(entries, "Size");
    int width = 0, height = 0;
    if (!size || !parse_size(*size, width, height) || width > kMaxOverlaySide ||
        height > kMaxOverlaySide) {
        message = "Invalid Size: " + (size ? *size : std::string("(none)"));
        return false;
    }
    // Three buffers unless the client asks otherwise; an explicit count must be from 1 to
    // kMaxBuffers, and 0 is refused instead of meaning the default.
    buffers = 3;
    if (const std::string *n = find_entry(entries, "NbrOfBuffers")) {
        long long count = 0;
        if (!parse_int(*n, count) || count < 1 || count > kMaxBuffers) {
            message = "Invalid NbrOfBuffers: " + *n;
            return false;
        }
        buffers = static_cast<int>(count);
    }
    PixelFormat format = PixelFormat::Argb32;
    if (const std::string *f = find_entry(entries, "OverlayFormat")) {
        if (*f == "palette") {
            format = PixelFormat::Palette4;
        } else if (*f == "palette_1_bit") {
            format = PixelFormat::Palette1;
        } else if (*f != "argb32") {
            message = "Invalid OverlayFormat: " + *f;
            return false;
        }
    }
    // Bytes in one buffer, with the odd remainder rounded up over the whole picture and not per
    // row. For 5 by 3 there are 15 pixels: argb32 needs 60 bytes, palette with two pixels to a
    // byte needs (15 + 1) / 2 = 8, and palette_1_bit needs (15 + 7) / 8 = 2.
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    switch (format) {
    case PixelFormat::Argb32:
        buffer_size = pixels * 4;
        break;
    case PixelFormat::Palette4:
        buffer_size = (pixels + 1) / 2;
        break;
    case PixelFormat::Palette1:
        buffer_size = (pixels + 7) / 8;
        break;
    }
    // The overlay is written only after every check has passed, whereas buffers and buffer_size
    // may already hold values when an earlier check fails. The caller uses none of them on
    // failure.
    overlay.stream_id = static_cast<int>(stream_id);
    overlay.width = width;
    overlay.height = height;
    overlay.format = format;
    return true;
}

// Works in the order check, allocate, export, store, and keeps the mutex from the check to the
// store, so the stream that was checked cannot disappear in between and no other thread sees a
// half-made overlay. Each failure path releases the lock first and then sends exactly one error.
void create_overlay(Impl &d, GVariant *parameters, GDBusMethodInvocation *invocation) {
    VariantPtr dict(g_variant_get_child_value(parameters, 0));
    auto entries = read_dictionary(dict.get());
    std::unique_lock<std::mutex> lock(d.mutex);
    // Recorded before the checks so that refused requests show up too. The path is not known yet;
    // record_created_path adds it through this index once the overlay has been exported.
    const size_t call_index = d.record_properties({"CreateOverlay", "", entries});

    auto overlay = std::make_unique<OverlayState>();
    int buffers = 0;
    size_t buffer_size = 0;
    const char *error_name = nullptr;
    std::string message;
    if (!check_create(d, entries, *overlay, buffers, buffer_size, &error_name, message)) {
        lock.unlock();
        g_dbus_method_invocation_return_dbus_error(invocation, error_name, message.c_str());
        return;
    }
    ErrorPtr err;
    const bool allocated =
        d.dmabuf ? overlay->ring.allocate_dmabuf(buffer_size, buffers, d.device, out(err))
                 : overlay->ring.allocate(buffer_size, buffers, d.device, out(err));
    if (!allocated) {
        lock.unlock();
        g_dbus_method_invocation_return_gerror(invocation, err.get());
        return;
    }
    // One counter yields both the id and the path: n = 1 gives id 100 and a path ending in 1, n =
    // 2 gives 101 and 2. The number is taken only after the buffers were allocated, but it stays
    // used up if the export below fails.
    const int n = d.next_overlay++;
    overlay->id = 99 + n;
    overlay->path = kOverlayPathPrefix + std::to_string(n);
    overlay->properties = entries;
    const char *sender = g_dbus_method_invocation_get_sender(invocation);
    overlay->creator = sender ? sender : "";
    overlay->palette = d.palette;
    overlay->order = d.next_order++;
    // Both interfaces are exported at the same path, in separate registrations. They are picked by
    // position, so the order in kOverlayXml matters: 0 is the overlay's own interface and 1 is
    // org.freedesktop.DBus.Properties.
    overlay->registration = g_dbus_connection_register_object(
        d.connection.get(), overlay->path.c_str(), d.overlay_info->interfaces[0], &kOverlayVTable,
        new OverlayRef{&d, overlay->id}, free_overlay_ref, out(err));
    if (overlay->registration != 0) {
        overlay->properties_registration = g_dbus_connection_register_object(
            d.connection.get(), overlay->path.c_str(), d.overlay_info->interfaces[1],
            &kOverlayVTable, new OverlayRef{&d, overlay->id}, free_overlay_ref, out(err));
    }
    // This one test covers both failures, because the second registration is tried only when the
    // first succeeded. If only the second failed, the first has to be withdrawn or the path would
    // stay exported for an overlay that was never stored.
    if (overlay->properties_registration == 0) {
        if (overlay->registration != 0)
            g_dbus_connection_unregister_object(d.connection.get(), overlay->registration);
        lock.unlock();
        g_dbus_method_invocation_return_gerror(invocation, err.get());
        return;
    }
    // Copied now because the overlay is moved into the map below, while the path and creator are
    // still needed for the watch and the reply.
    const std::string path = overlay->path;
    const std::string creator = overlay->creator;
    d.record_created_path(call_index, path);
    const auto stream = d.streams.find(overlay->stream_id); // there: checked above
    d.metrics.overlay_created(overlay->id, path, creator, overlay->stream_id,
                              stream != d.streams.end() ? stream->second.config.fps : 0,
                              overlay->width, overlay->height, overlay->format, buffer_size,
                              g_get_monotonic_time());
    d.overlays[overlay->id] = std::move(overlay);
    d.bump();
    lock.unlock();
    d.watch_client(creator);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
}

// Takes an overlay off the bus, which also makes GDBus free its OverlayRef objects. The ids are
// set to zero, so a second call does nothing; without a connection the ids are left alone. Its
// callers first move the overlay out of the map under the mutex and come here after releasing it.
void unregister_overlay(GDBusConnection *connection, OverlayState &overlay) {
    if (!connection)
        return;
    if (overlay.registration != 0)
        g_dbus_connection_unregister_object(connection, overlay.registration);
    if (overlay.properties_registration != 0)
        g_dbus_connection_unregister_object(connection, overlay.properties_registration);
    overlay.registration = overlay.properties_registration = 0;
}

// The name of the client that makes the call ("" without a bus).
std::string caller(GDBusMethodInvocation *invocation) {
    const char *sender = g_dbus_method_invocation_get_sender(invocation);
    return sender ? sender : "";
}

// The overlay is moved out of the map under the lock and unregistered outside it. The path is
// borrowed from the parameters, so it may be used only until the invocation is answered.
void remove_overlay(Impl &d, GVariant *parameters, GDBusMethodInvocation *invocation) {
    const char *path = nullptr;
    g_variant_get(parameters, "(&o)", &path);
    const std::string client = caller(invocation);
    std::unique_ptr<OverlayState> gone;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        // Another client's overlay is not there for this one.
        for (auto it = d.overlays.begin(); it != d.overlays.end(); ++it) {
            if (it->second->path == path && it->second->creator == client) {
                gone = std::move(it->second);
                gone->ring.release(d.device);
                // The flag is true for a removal the client asked for; client_vanished passes
                // false for overlays that go because their creator left.
                d.metrics.overlay_removed(gone->id, true, g_get_monotonic_time());
                d.overlays.erase(it);
                d.bump();
                // The loop has to end here, since erase has invalidated the iterator.
                break;
            }
        }
    }
    if (!gone) {
        g_dbus_method_invocation_return_dbus_error(invocation, kErrorNoSuchOverlay,
                                                   "No such overlay");
        return;
    }
    unregister_overlay(d.connection.get(), *gone);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// --- an overlay object: com.vorn.Overlay2.Overlay and org.freedesktop.DBus.Properties ---

void set_properties(Impl &d, int id, GVariant *parameters, GDBusMethodInvocation *invocation) {
    VariantPtr dict(g_variant_get_child_value(parameters, 0));
    auto entries = read_dictionary(dict.get());
    // The overlay is looked up again although on_overlay_call has just checked the caller, because
    // the mutex was released in between and the overlay may have been removed. The request is
    // recorded either way, with an empty path when the overlay is gone.
    std::unique_lock<std::mutex> lock(d.mutex);
    auto it = d.overlays.find(id);
    d.record_properties(
        {"SetProperties", it != d.overlays.end() ? it->second->path : std::string(), entries});
    if (it == d.overlays.end()) {
        lock.unlock();
        g_dbus_method_invocation_return_dbus_error(invocation, kErrorNoSuchOverlay,
                                                   "No such overlay");
        return;
    }
    OverlayState &overlay = *it->second;
    // What the buffers were made for cannot change on a live overlay.
    for (const char *fixed : {"Stream", "Size", "NbrOfBuffers", "OverlayFormat"}) {
        const std::string *now = find_entry(overlay.properties, fixed);
        const std::string *asked = find_entry(entries, fixed);
        // The comparison is on the text as given, not on the parsed value. Repeating the same text
        // is allowed, but a key left out at creation cannot be added later: an overlay made
        // without NbrOfBuffers has 3 buffers, yet setting NbrOfBuffers to 3 is refused because
        // there is no entry to match.
        if (asked && (!now || *now != *asked)) {
            lock.unlock();
            const std::string message = std::string("Cannot change ") + fixed;
            g_dbus_method_invocation_return_dbus_error(invocation, kErrorInvalidArgument,
                                                       message.c_str());
            return;
        }
    }
    // Reached only when all the fixed keys passed, so a refused request leaves the overlay
    // unchanged. Keys are merged: a known key gets the new value in its old place, a new one goes
    // to the end, and keys not mentioned keep their values.
    for (auto &[key, value] : entries) {
        bool merged = false;
        for (auto &[k, v] : overlay.properties) {
            if (k == key) {
                v = value;
                merged = true;
                break;
            }
        }
        if (!merged)
            overlay.properties.emplace_back(key, value);
    }
    const char *sender = g_dbus_method_invocation_get_sender(invocation);
    d.metrics.properties_set(id, sender ? sender : "", find_entry(entries, "Position") != nullptr,
                             g_get_monotonic_time());
    d.bump();
    lock.unlock();
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Whether the overlay's object answers the caller: only its creator's calls reach it. (One
// gone already is answered by the handlers, as before.)
bool answers_caller(Impl &d, int id, GDBusMethodInvocation *invocation) {
    const std::string client = caller(invocation);
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.overlays.find(id);
    return it == d.overlays.end() || it->second->creator == client;
}

// What GDBus answers a call on a path where no object is registered, in its own words (and
// translation): another client's overlay does not exist for the caller.
void return_no_object(GDBusMethodInvocation *invocation) {
    const char *path = g_dbus_method_invocation_get_object_path(invocation);
    // The literal must equal GLib's own message exactly, curly quotes included, because it is the
    // key for the lookup in GLib's translation catalogue. The result is used as a format string
    // with one %s.
    CharPtr message(
        g_strdup_printf(g_dgettext("glib20", "Object does not exist at path “%s”"), path));
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", message.get());
}

void on_overlay_call(GDBusConnection *, const gchar *, const gchar *, const gchar *interface,
                     const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                     gpointer data) {
    const OverlayRef &ref = *static_cast<OverlayRef *>(data);
    Impl &d = *ref.impl;
    if (!d.begin_call(invocation))
        return;
    // Comes after begin_call, so a call from the wrong client is still recorded and can still use
    // up a scripted failure.
    if (!answers_caller(d, ref.id, invocation)) {
        return_no_object(invocation);
        return;
    }
    const std::string m = method;
    if (g_strcmp0(interface, kOverlayInterface) == 0) {
        if (m == "SetProperties")
            set_properties(d, ref.id, parameters, invocation);
        return;
    }
    const char *iface = nullptr;
    // From here on the interface is org.freedesktop.DBus.Properties. Get, GetAll and Set all have
    // the interface name as their first argument, so it can be read before the method is known.
    g_variant_get_child(parameters, 0, "&s", &iface);
    if (m == "Set") {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.PropertyReadOnly", "Read-only property");
        return;
    }
    if (g_strcmp0(iface, kOverlayInterface) != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownInterface", "No such interface");
        return;
    }
    // GetAll must be dealt with before the property name is read below, as it has only one
    // argument and there is no child 1 to fetch. The id comes from the OverlayRef, so no lock or
    // lookup is needed.
    if (m == "GetAll") {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "OverlayId", g_variant_new_int32(ref.id));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &props));
        return;
    }
    const char *name = nullptr;
    g_variant_get_child(parameters, 1, "&s", &name);
    if (g_strcmp0(name, "OverlayId") != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownProperty", "No such property");
        return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(v)", g_variant_new_int32(ref.id)));
}

const GDBusInterfaceVTable kGraphicsVTable = {on_graphics_call, nullptr, nullptr, {}};
const GDBusInterfaceVTable kStreamVTable = {on_stream_call, nullptr, nullptr, {}};
const GDBusInterfaceVTable kFactoryVTable = {on_factory_call, nullptr, nullptr, {}};

NodeInfoPtr parse_xml(const char *xml, GError **error) {
    return NodeInfoPtr(g_dbus_node_info_new_for_xml(xml, error));
}

// User data of a held call's timer. As with OverlayRef it names the call by id, because the call
// may have been answered by answer_held_calls before the timer fires.
struct TimerData {
    Impl *impl;
    uint64_t id;
};

// Sends the error owed to a held call. Both the timer and answer_held_calls can get here for the
// same id; whoever removes the entry under the mutex answers it, and the other finds nothing and
// returns.
void answer_held(Impl &d, uint64_t id) {
    std::unique_ptr<HeldCall> call;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.held_calls.find(id);
        if (it == d.held_calls.end())
            return;
        call = std::move(it->second);
        d.held_calls.erase(it);
    }
    // GDBus takes over the invocation's reference when it is answered, so the pointer must be
    // released and not merely read, or the reference would be dropped twice.
    g_dbus_method_invocation_return_dbus_error(call->invocation.release(), call->name.c_str(),
                                               call->message.c_str());
}

// Answers `invocation` with a body and descriptors of the test's choosing. The reply is sent as
// a message of its own, since GDBus refuses a return value that does not match the method's
// declared type.
void send_scripted_reply(GDBusMethodInvocation *invocation, const DbusFailure &failure) {
    // Owns the invocation because sending a message directly does not consume it, unlike the
    // return functions. The error paths therefore release it to GDBus, and the normal path drops
    // the reference at the end of the function.
    ObjectPtr<GDBusMethodInvocation> owned(invocation);
    ErrorPtr err;
    VariantPtr body;
    if (!failure.reply.empty()) {
        // The text is parsed without an expected type, so its form decides the type. A message
        // body must be a tuple: "5" parses as an integer and is refused, while "(5,)" is accepted.
        // An empty text skips all this and sends a reply without a body.
        body = adopt_variant(
            g_variant_parse(nullptr, failure.reply.c_str(), nullptr, nullptr, out(err)));
        if (body && !g_variant_is_of_type(body.get(), G_VARIANT_TYPE_TUPLE)) {
            body.reset();
            g_set_error(out(err), G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                        "A scripted reply must be a tuple: %s", failure.reply.c_str());
        }
        if (!body) {
            g_dbus_method_invocation_return_gerror(owned.release(), err.get());
            return;
        }
    }
    ObjectPtr<GDBusMessage> reply(
        g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation)));
    if (body)
        g_dbus_message_set_body(reply.get(), body.get());
    if (failure.fds > 0) {
        ObjectPtr<GUnixFDList> list(g_unix_fd_list_new());
        // Attaches fresh memory files, as many as the failure asks for. The list keeps duplicates,
        // so each original closes at the end of its round. The count is independent of the body,
        // whose handle values are not compared with it.
        for (int i = 0; i < failure.fds; ++i) {
            UniqueFd fd = make_memfd("virtcam-scripted", 0, out(err));
            if (!fd.valid() || g_unix_fd_list_append(list.get(), fd.get(), out(err)) < 0) {
                g_dbus_method_invocation_return_gerror(owned.release(), err.get());
                return;
            }
        }
        g_dbus_message_set_unix_fd_list(reply.get(), list.get());
    }
    if (!g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation),
                                        reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                        out(err)))
        g_printerr("virtcam: cannot send a scripted reply: %s\n", error_text(err));
}

gboolean on_hang_over(gpointer data) {
    const TimerData &t = *static_cast<TimerData *>(data);
    answer_held(*t.impl, t.id);
    return G_SOURCE_REMOVE;
}

// For bus daemon methods that answer with a single number. It blocks the calling thread until the
// reply or the default timeout, and takes over the floating parameters. Returning true means only
// that the bus answered; what the number means is left to the caller.
bool call_bus(GDBusConnection *connection, const char *method, GVariant *parameters,
              guint32 &result, GError **error) {
    VariantPtr reply(g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
    if (!reply)
        return false;
    g_variant_get(reply.get(), "(u)", &result);
    return true;
}

} // namespace

// Nothing is undone here on failure. Each step leaves its trace in a field, a non-zero
// registration id or the attached count, and unregister_objects uses these to take back just what
// was done. The objects get this Impl as bare user data, so it must outlive their registrations.
bool Impl::register_objects(GError **error) {
    graphics_info = parse_xml(kGraphicsXml, error);
    if (!graphics_info)
        return false;
    stream_info = parse_xml(kStreamXml, error);
    if (!stream_info)
        return false;
    factory_info = parse_xml(kFactoryXml, error);
    if (!factory_info)
        return false;
    // Only parsed here, since overlays are exported one by one later; create_overlay depends on
    // this having succeeded.
    overlay_info = parse_xml(kOverlayXml, error);
    if (!overlay_info)
        return false;
    GDBusConnection *c = connection.get();
    graphics_reg = g_dbus_connection_register_object(c, kGraphicsPath, graphics_info->interfaces[0],
                                                     &kGraphicsVTable, this, nullptr, error);
    if (graphics_reg == 0)
        return false;
    stream_reg = g_dbus_connection_register_object(
        c, kStreamManagerPath, stream_info->interfaces[0], &kStreamVTable, this, nullptr, error);
    if (stream_reg == 0)
        return false;
    factory_reg = g_dbus_connection_register_object(c, kFactoryPath, factory_info->interfaces[0],
                                                    &kFactoryVTable, this, nullptr, error);
    if (factory_reg == 0)
        return false;
    for (Extension *extension : extensions) {
        if (!extension->attach(c, error))
            return false;
        ++attached;
    }
    return true;
}

// Undoes a complete or a partial register_objects and can be called again, as the count and the
// ids end at zero. Extensions are detached in reverse order: with two attached, index 1 goes
// first, then 0. Overlay objects are not covered; drop_overlays takes those off the bus.
void Impl::unregister_objects() {
    if (!connection)
        return;
    while (attached > 0)
        extensions[--attached]->detach(connection.get());
    for (guint *id : {&graphics_reg, &stream_reg, &factory_reg}) {
        if (*id != 0)
            g_dbus_connection_unregister_object(connection.get(), *id);
        *id = 0;
    }
    // Every answer given from another thread is sent before the connection closes.
    g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
}

bool Impl::request_name(const char *name, GError **error) {
    guint32 result = 0;
    // With this flag the bus refuses at once when another connection holds the name, instead of
    // putting us in a queue and handing the name over at some later time.
    const guint32 do_not_queue = 4;
    if (!call_bus(connection.get(), "RequestName", g_variant_new("(su)", name, do_not_queue),
                  result, error))
        return false;
    if (result != 1 && result != 4) { // primary owner, or already it
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "The name %s is owned by another", name);
        return false;
    }
    return true;
}

// The result number is not examined, so releasing a name that was not held counts as success too.
// names_owned goes false with the first name released, as it stands for holding both.
bool Impl::release_bus_name(const char *name, GError **error) {
    guint32 result = 0;
    if (!call_bus(connection.get(), "ReleaseName", g_variant_new("(s)", name), result, error))
        return false;
    names_owned = false;
    return true;
}

bool Impl::request_names(GError **error) {
    // The overlay service first, so that the graphics service (the name clients watch)
    // appears with everything behind it in place.
    for (const char *name : {kOverlayBusName, kGraphicsBusName}) {
        if (!request_name(name, error))
            return false;
    }
    names_owned = true;
    return true;
}

// The reverse of request_names: the graphics name, which clients watch, goes first, so they see
// the service leave before the overlay service behind it does. A failure stops the loop and leaves
// the remaining name alone.
bool Impl::release_bus_names(GError **error) {
    for (const char *name : {kGraphicsBusName, kOverlayBusName}) {
        if (!release_bus_name(name, error))
            return false;
    }
    return true;
}

// Takes the mutex itself to record the event, so it must be called without it. A signal is
// recorded only after GDBus accepted it; with a missing or closed connection it is dropped without
// a record.
void Impl::emit_signal(const char *path, const char *interface, const char *member,
                       GVariant *parameters) {
    // Taken over before the early return, so that a freshly built variant is released even when
    // nothing is sent.
    VariantPtr params = adopt_variant(parameters);
    GDBusConnection *c = connection.get();
    if (!c || g_dbus_connection_is_closed(c))
        return;
    ErrorPtr err;
    if (!g_dbus_connection_emit_signal(c, nullptr, path, interface, member, params.get(),
                                       out(err))) {
        g_printerr("virtcam: cannot emit %s: %s\n", member, error_text(err));
        return;
    }
    Event e;
    e.kind = EventKind::Signal;
    e.object_path = path;
    e.interface = interface;
    e.member = member;
    if (params) {
        CharPtr text(g_variant_print(params.get(), TRUE));
        e.parameters = text.get();
    }
    std::lock_guard<std::mutex> lock(mutex);
    e.sender = unique_name;
    record_event(std::move(e));
}

// Builds the body under the mutex and emits after the block ends, because emit_signal locks the
// same non-recursive mutex. If the stream has gone by now, no signal is sent.
void Impl::emit_stream_added(int stream_id) {
    VariantPtr params;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = streams.find(stream_id);
        if (it == streams.end())
            return;
        VariantPtr ifaces(stream_interfaces(it->second));
        params = adopt_variant(
            g_variant_new("(o@a{sa{sv}})", stream_path(stream_id).c_str(), ifaces.get()));
    }
    emit_signal(kStreamManagerPath, kObjectManagerInterface, "InterfacesAdded", params.get());
}

// Needs just the id and no lookup, so it also works once the stream has left the map. The null at
// the end of the names is what the "^as" format uses to find their end.
void Impl::emit_stream_removed(int stream_id) {
    const char *names[] = {kStreamInterface, nullptr};
    emit_signal(kStreamManagerPath, kObjectManagerInterface, "InterfacesRemoved",
                g_variant_new("(o^as)", stream_path(stream_id).c_str(), names));
}

// The gate for each incoming call: it records the call, then applies the next scripted failure for
// that method, if there is one. On true the handler owes the answer. On false the answer has been
// sent or the invocation now belongs to a HeldCall.
bool Impl::begin_call(GDBusMethodInvocation *invocation) {
    Event e;
    e.kind = EventKind::DbusCall;
    e.sender = g_dbus_method_invocation_get_sender(invocation)
                   ? g_dbus_method_invocation_get_sender(invocation)
                   : "";
    e.object_path = g_dbus_method_invocation_get_object_path(invocation);
    e.interface = g_dbus_method_invocation_get_interface_name(invocation);
    e.member = g_dbus_method_invocation_get_method_name(invocation);
    CharPtr params(g_variant_print(g_dbus_method_invocation_get_parameters(invocation), TRUE));
    e.parameters = params.get();

    std::unique_lock<std::mutex> lock(mutex);
    // Copied because the event is moved away on the next line. Failures are looked up by method
    // name alone, so one queued for a name applies to that method on whichever interface is called
    // next.
    const std::string member = e.member;
    record_event(std::move(e));
    auto it = dbus_failures.find(member);
    if (it == dbus_failures.end() || it->second.empty())
        return true;
    // A copy, since pop_front destroys the original. Failures are used up in order, one per call:
    // with two queued for a method, its next two calls get them and the third is handled normally.
    const DbusFailure failure = it->second.front();
    it->second.pop_front();
    if (failure.kind == DbusFailure::Kind::Error) {
        lock.unlock();
        g_dbus_method_invocation_return_dbus_error(invocation, failure.name.c_str(),
                                                   failure.message.c_str());
        return false;
    }
    if (failure.kind == DbusFailure::Kind::Reply) {
        lock.unlock();
        send_scripted_reply(invocation, failure);
        return false;
    }
    auto held = std::make_unique<HeldCall>();
    held->id = next_held++;
    held->invocation.reset(invocation); // the reply owed, answered by answer_held
    held->name = failure.name;
    held->message = failure.message;
    // A negative delay becomes 0, which answers on the next turn of the main context instead of
    // wrapping to a huge unsigned value.
    held->timer.reset(g_timeout_source_new(static_cast<guint>(std::max(0, failure.hang_ms))));
    g_source_set_callback(held->timer.get(), on_hang_over, new TimerData{this, held->id},
                          [](gpointer p) { delete static_cast<TimerData *>(p); });
    // The timer may be due before the call is stored on the next line, but answer_held needs the
    // mutex held here, so it cannot look for the entry too early.
    g_source_attach(held->timer.get(), context.get());
    held_calls[held->id] = std::move(held);
    return false;
}

// Answers the waiting calls at once, without their timers. The ids are copied first because
// answer_held takes the mutex and erases from the map, which would deadlock or break a loop over
// it. Calls held after the copy is made are not included.
void Impl::answer_held_calls() {
    std::vector<uint64_t> ids;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &[id, call] : held_calls)
            ids.push_back(id);
    }
    for (uint64_t id : ids)
        answer_held(*this, id);
}

namespace {

struct ClientWatch {
    Impl *impl;
    std::string name;
};

void on_client_vanished(GDBusConnection *connection, const gchar *, gpointer data) {
    const ClientWatch &watch = *static_cast<ClientWatch *>(data);
    // The camera's own connection closing is not the client going away.
    if (!connection || g_dbus_connection_is_closed(connection))
        return;
    watch.impl->client_vanished(watch.name);
}

} // namespace

// Keeps one watch per client however many channels and overlays it opens, so callers need not
// check first. An empty name, meaning there was no sender, is ignored.
void Impl::watch_client(const std::string &name) {
    if (name.empty() || !connection || client_watches.count(name) != 0)
        return;
    // Reported as vanished at once when the name has gone already.
    client_watches[name] = g_bus_watch_name_on_connection(
        connection.get(), name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, on_client_vanished,
        new ClientWatch{this, name}, [](gpointer p) { delete static_cast<ClientWatch *>(p); });
}

// The name is taken by value on purpose: it comes from the ClientWatch, which is freed as a result
// of the unwatch below, and a reference would then dangle while the name is still needed.
void Impl::client_vanished(std::string name) {
    auto watch = client_watches.find(name);
    if (watch != client_watches.end()) {
        g_bus_unwatch_name(watch->second);
        client_watches.erase(watch);
    }
    // Collected under the mutex and dealt with after it, so that the bus work and close_channel
    // run without the lock. For overlays the objects themselves are moved out, for channels only
    // the ids are noted.
    std::vector<std::unique_ptr<OverlayState>> gone;
    std::vector<int> channel_ids;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = overlays.begin(); it != overlays.end();) {
            if (it->second->creator == name) {
                it->second->ring.release(device);
                metrics.overlay_removed(it->first, false, g_get_monotonic_time());
                gone.push_back(std::move(it->second));
                it = overlays.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto &[id, channel] : channels) {
            if (channel->client == name)
                channel_ids.push_back(id);
        }
        // Reported after the client's overlays, within the same lock, so the metrics see the
        // removals before the departure.
        metrics.client_left(name, g_get_monotonic_time());
        bump();
    }
    for (auto &overlay : gone)
        unregister_overlay(connection.get(), *overlay);
    for (int id : channel_ids)
        close_channel(id);
}

void Impl::unwatch_clients() {
    for (const auto &[name, id] : client_watches)
        g_bus_unwatch_name(id);
    client_watches.clear();
}

// Empties the map in one swap under the mutex, so a handler sees either all overlays or none. The
// removed ones live on in the local map because their registration ids are needed to take them off
// the bus afterwards.
void Impl::drop_overlays() {
    std::map<int, std::unique_ptr<OverlayState>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex);
        gone.swap(overlays);
        metrics.all_overlays_removed(g_get_monotonic_time());
        device.reset();
        // A restarted service counts its overlay ids (and paths) from the start again.
        next_overlay = 1;
        bump();
    }
    for (auto &[id, overlay] : gone)
        unregister_overlay(connection.get(), *overlay);
}

} // namespace tessra::virtcam
