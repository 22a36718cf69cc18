// SPDX-License-Identifier: MIT
#include "virtcam.h"

#include "camera_impl.h"

#include <glib/gstdio.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>

namespace tessra::virtcam {

// ---------------------------------------------------------------------------------------------
// Configuration

std::vector<CameraConfig> default_cameras() {
    return {{1, "1920x1080"}, {2, "1280x720"}};
}

std::vector<StreamConfig> default_streams() {
    return {
        {0, "1", 1920, 1080, 0, "h264", 0, false},
        {1, "1", 1280, 720, 0, "jpeg", 0, false},
        {2, "2", 640, 480, 0, "h264", 0, true},
        {3, "1", 1920, 1080, 0, "ycbcr", 0, false},
    };
}

std::vector<std::string> default_versions() {
    return {"1.0", "1.2"};
}

std::vector<PaletteEntry> default_palette() {
    auto c = [](uint8_t a, uint8_t r, uint8_t g, uint8_t b, bool pixelate = false) {
        PaletteEntry e;
        e.a = a;
        e.r = r;
        e.g = g;
        e.b = b;
        e.pixelate = pixelate;
        return e;
    };
    return {
        c(0, 0, 0, 0),         // transparent
        c(255, 0, 0, 0),       // black
        c(255, 255, 255, 255), // white
        c(255, 255, 0, 0),     // red
        c(255, 0, 255, 0),     // green
        c(255, 0, 0, 255),     // blue
        c(255, 255, 255, 0),   // yellow
        c(255, 0, 255, 255),   // cyan
        c(255, 255, 0, 255),   // magenta
        c(255, 128, 128, 128), // grey
        c(255, 64, 64, 64),    // dark grey
        c(255, 255, 165, 0),   // orange
        c(255, 128, 0, 0),     // dark red
        c(255, 0, 128, 0),     // dark green
        c(255, 0, 0, 128),     // dark blue
        c(255, 0, 0, 0, true), // pixelate
    };
}

Config::Config()
    : cameras(default_cameras()), streams(default_streams()), versions(default_versions()),
      palette(default_palette()) {}

DbusFailure DbusFailure::replying(std::string body, int fds) {
    DbusFailure f;
    f.kind = Kind::Reply;
    f.reply = std::move(body);
    f.fds = fds;
    return f;
}

CommandFailure CommandFailure::error(int code, std::string message) {
    CommandFailure f;
    f.kind = Kind::ErrorObject;
    f.code = code;
    f.message = std::move(message);
    return f;
}

CommandFailure CommandFailure::raw_text(std::string bytes, bool nul) {
    CommandFailure f;
    f.kind = Kind::RawText;
    f.raw = std::move(bytes);
    f.raw_nul = nul;
    return f;
}

CommandFailure CommandFailure::of(Kind kind) {
    CommandFailure f;
    f.kind = kind;
    return f;
}

bool parse_int(const std::string &text, long long &value) {
    if (text.empty())
        return false;
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size())
        return false;
    for (size_t k = i; k < text.size(); ++k) {
        if (!g_ascii_isdigit(text[k]))
            return false;
    }
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    value = v;
    return true;
}

bool parse_size(const std::string &text, int &width, int &height) {
    const size_t x = text.find('x');
    if (x == std::string::npos)
        return false;
    long long w = 0, h = 0;
    const std::string ws = text.substr(0, x), hs = text.substr(x + 1);
    if (ws.empty() || hs.empty() || !g_ascii_isdigit(ws[0]) || !g_ascii_isdigit(hs[0]))
        return false;
    if (!parse_int(ws, w) || !parse_int(hs, h) || w <= 0 || h <= 0 || w > INT_MAX || h > INT_MAX)
        return false;
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

namespace {

std::string versions_to_json(const std::vector<std::string> &versions) {
    JsonPtr array(json_array());
    for (const std::string &v : versions)
        json_array_append_new(array.get(), json_stringn(v.data(), v.size()));
    CharPtr text(json_dumps(array.get(), JSON_COMPACT));
    return text ? text.get() : "[]";
}

std::string palette_to_json(const std::vector<PaletteEntry> &palette) {
    JsonPtr object(json_object());
    for (size_t i = 0; i < palette.size(); ++i) {
        const PaletteEntry &e = palette[i];
        json_t *entry = json_pack("{s:i,s:i,s:i,s:i,s:b}", "a", e.a, "r", e.r, "g", e.g, "b", e.b,
                                  "pixelate", e.pixelate ? 1 : 0);
        json_object_set_new(object.get(), std::to_string(i).c_str(), entry);
    }
    CharPtr text(json_dumps(object.get(), JSON_COMPACT | JSON_PRESERVE_ORDER));
    return text ? text.get() : "{}";
}

std::string print_variant(GVariant *v) {
    if (!v)
        return "";
    CharPtr text(g_variant_print(v, TRUE));
    return text.get();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Impl basics

VirtualCamera::Impl::Impl(Config config) {
    for (const CameraConfig &c : config.cameras)
        cameras[c.id] = c.resolution;
    for (const StreamConfig &s : config.streams)
        streams[s.id] = make_stream(s);
    versions_json = versions_to_json(config.versions);
    palette = config.palette;
    palette_json = palette_to_json(palette);
    dmabuf = config.dmabuf;
    record_limit = config.record_limit;
    if (record_limit != 0) {
        record_text_limit = config.record_text_limit;
        record_byte_limit = config.record_byte_limit;
    }
    read_submissions = config.read_submissions;
    keep_submitted_pixels = config.keep_submitted_pixels;
}

void VirtualCamera::Impl::publish(OverlayState &overlay,
                                  std::shared_ptr<const PixelSource> pixels) {
    auto image = std::make_shared<OverlayImage>();
    image->width = overlay.width;
    image->height = overlay.height;
    image->format = overlay.format;
    const auto stream = streams.find(overlay.stream_id);
    image->swapped = stream != streams.end() && stream_swapped(stream->second);
    image->source = std::move(pixels);
    image->palette = overlay.palette;
    for (const auto &[name, value] : overlay.properties)
        image->properties[name] = value;
    image->order = overlay.order;
    image->image = overlay.image;
    image->revision = next_revision++;
    overlay.published = std::move(image);
    overlay.published_properties = overlay.properties;
    overlay.shown = true;
}

std::shared_ptr<const OverlayImage> VirtualCamera::Impl::current_image(OverlayState &overlay) {
    if (!overlay.published)
        return nullptr;
    const auto stream = streams.find(overlay.stream_id);
    const bool swapped = stream != streams.end() && stream_swapped(stream->second);
    if (overlay.published->swapped != swapped || overlay.published_properties != overlay.properties)
        publish(overlay, overlay.published->source);
    return overlay.published;
}

void VirtualCamera::Impl::bump() {
    ++generation;
    changed.notify_all();
}

namespace {

// The bytes of text an entry of the record holds.
size_t record_size(const Event &e) {
    return e.sender.size() + e.object_path.size() + e.interface.size() + e.member.size() +
           e.parameters.size() + e.text.size() + e.method.size();
}
size_t record_size(const Submission &s) {
    return s.object_path.size() + s.request.size();
}
size_t record_size(const PropertiesCall &c) {
    size_t size = c.method.size() + c.object_path.size();
    for (const auto &[key, value] : c.entries)
        size += key.size() + value.size();
    return size;
}

// Drops the oldest half once a list holds twice the limit, so that trimming costs a constant
// amount per entry on average.
template <typename T>
void trim_to(std::vector<T> &list, size_t &bytes, size_t limit) {
    if (limit == 0 || list.size() < 2 * limit)
        return;
    const auto end = list.end() - static_cast<std::ptrdiff_t>(limit);
    for (auto it = list.begin(); it != end; ++it)
        bytes -= record_size(*it);
    list.erase(list.begin(), end);
}

// Drops the oldest entries until `incoming` more bytes fit in `limit` (0: no limit).
template <typename T>
void make_room(std::vector<T> &list, size_t &bytes, size_t incoming, size_t limit) {
    if (limit == 0)
        return;
    auto end = list.begin();
    for (; end != list.end() && bytes + incoming > limit; ++end)
        bytes -= record_size(*end);
    list.erase(list.begin(), end);
}

// Adds `entry` (its texts cut already) to one of the record's lists, which holds `bytes`, within
// the record's bounds of entries and bytes.
template <typename T>
void append(std::vector<T> &list, size_t &bytes, T entry, size_t count_limit, size_t byte_limit) {
    const size_t size = record_size(entry);
    trim_to(list, bytes, count_limit);
    make_room(list, bytes, size, byte_limit);
    list.push_back(std::move(entry));
    bytes += size;
}

// `text` cut to its first `limit` bytes (at a character's start) and a note of its length.
void cut_text(std::string &text, size_t limit) {
    if (limit == 0 || text.size() <= limit)
        return;
    const size_t whole = text.size();
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut; // not inside a UTF-8 sequence
    text.resize(cut);
    text += " … (" + std::to_string(whole) + " bytes in all)";
    text.shrink_to_fit();
}

// A dictionary's entries in order while they fit in `limit` bytes, and one for the rest.
void cut_entries(std::vector<std::pair<std::string, std::string>> &entries, size_t limit) {
    if (limit == 0)
        return;
    size_t kept = 0, size = 0;
    for (; kept < entries.size(); ++kept) {
        const size_t entry = entries[kept].first.size() + entries[kept].second.size();
        if (size + entry > limit)
            break;
        size += entry;
    }
    if (kept == entries.size())
        return;
    size_t whole = size;
    for (size_t i = kept; i < entries.size(); ++i)
        whole += entries[i].first.size() + entries[i].second.size();
    const size_t count = entries.size();
    entries.resize(kept);
    entries.shrink_to_fit();
    entries.emplace_back("…", std::to_string(count) + " entries, " + std::to_string(whole) +
                                  " bytes in all");
}

} // namespace

void VirtualCamera::Impl::record_event(Event event) {
    event.seq = next_seq++;
    cut_text(event.parameters, record_text_limit);
    cut_text(event.text, record_text_limit);
    cut_text(event.method, record_text_limit);
    append(events, event_bytes, std::move(event), record_limit, record_byte_limit);
    bump();
}

void VirtualCamera::Impl::record_submission(Submission submission) {
    cut_text(submission.request, record_text_limit);
    append(submissions, submission_bytes, std::move(submission), record_limit, record_byte_limit);
    bump();
}

size_t VirtualCamera::Impl::record_properties(PropertiesCall call) {
    cut_entries(call.entries, record_text_limit);
    append(property_calls, property_bytes, std::move(call), record_limit, record_byte_limit);
    bump();
    return property_calls.size() - 1;
}

void VirtualCamera::Impl::record_created_path(size_t index, const std::string &path) {
    PropertiesCall &call = property_calls[index];
    property_bytes -= call.object_path.size();
    call.object_path = path;
    property_bytes += path.size();
}

void VirtualCamera::Impl::let_go_of_connection() {
    // GDBus's worker may still hand this context what it read before the close (a signal for
    // a name watch, a call) until it lets go of the connection itself. Left undispatched, such
    // a source would hold the context, and its descriptor, for ever: run them until the
    // connection is gone (within a bound, should anything else still hold it).
    GWeakRef gone;
    g_weak_ref_init(&gone, connection.get());
    connection.reset();
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    for (;;) {
        while (g_main_context_pending(context.get()))
            g_main_context_iteration(context.get(), FALSE);
        ObjectPtr<GObject> alive(static_cast<GObject *>(g_weak_ref_get(&gone)));
        if (!alive || g_get_monotonic_time() > deadline)
            break;
        alive.reset();
        g_usleep(1000);
    }
    g_weak_ref_clear(&gone);
    while (g_main_context_pending(context.get()))
        g_main_context_iteration(context.get(), FALSE);
}

bool VirtualCamera::Impl::on_camera_thread() const {
    return thread.joinable() && std::this_thread::get_id() == thread.get_id();
}

void VirtualCamera::Impl::run_on_thread(const std::function<void()> &fn) {
    if (!thread.joinable() || on_camera_thread()) {
        fn();
        return;
    }
    Job job;
    job.fn = &fn;
    std::unique_lock<std::mutex> lock(jobs_mutex);
    jobs.push_back(&job);
    g_main_context_invoke(
        context.get(),
        [](gpointer data) -> gboolean {
            Impl &d = *static_cast<Impl *>(data);
            std::lock_guard<std::mutex> held(d.jobs_mutex);
            Job *next = d.jobs.front();
            d.jobs.pop_front();
            (*next->fn)();
            next->done = true;
            d.jobs_done.notify_all();
            return G_SOURCE_REMOVE;
        },
        this);
    jobs_done.wait(lock, [&] { return job.done; });
}

StreamState VirtualCamera::Impl::make_stream(const StreamConfig &config) {
    StreamState s;
    s.config = config;
    auto add = [&](const char *key, GVariant *value) {
        s.properties.emplace_back(key, adopt_variant(value));
    };
    add("Stream", g_variant_new_int32(config.id));
    add("Camera", g_variant_new_string(config.camera.c_str()));
    const std::string resolution =
        std::to_string(config.width) + "x" + std::to_string(config.height);
    add("Resolution", g_variant_new_string(resolution.c_str()));
    add("Rotation", g_variant_new_int32(config.rotation));
    add("Type", g_variant_new_string(config.type.c_str()));
    add("MirrorEnabled", g_variant_new_int32(config.mirror));
    add("Q7ARGBSwap", g_variant_new_boolean(config.swap));
    return s;
}

std::string VirtualCamera::Impl::stream_path(int stream_id) {
    return std::string(kStreamManagerPath) + "/" + std::to_string(stream_id);
}

GVariant *VirtualCamera::Impl::stream_interfaces(const StreamState &stream) const {
    if (stream.raw_interfaces)
        return g_variant_ref(stream.raw_interfaces.get());
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    for (const auto &[key, value] : stream.properties)
        g_variant_builder_add(&props, "{sv}", key.c_str(), value.get());
    GVariantBuilder ifaces;
    g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&ifaces, "{sa{sv}}", kStreamInterface, &props);
    return g_variant_ref_sink(g_variant_builder_end(&ifaces));
}

namespace {

GVariant *find_property(const StreamState &stream, const char *key) {
    for (const auto &[k, v] : stream.properties) {
        if (k == key)
            return v.get();
    }
    return nullptr;
}

} // namespace

bool VirtualCamera::Impl::stream_swapped(const StreamState &stream) const {
    GVariant *v = find_property(stream, "Q7ARGBSwap");
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN))
        return g_variant_get_boolean(v);
    return stream.config.swap;
}

StreamGeometry VirtualCamera::Impl::stream_geometry(const StreamState &stream) const {
    StreamGeometry g;
    g.stream_id = stream.config.id;
    g.width = stream.config.width;
    g.height = stream.config.height;
    GVariant *res = find_property(stream, "Resolution");
    if (res && g_variant_is_of_type(res, G_VARIANT_TYPE_STRING)) {
        int w = 0, h = 0;
        if (parse_size(g_variant_get_string(res, nullptr), w, h)) {
            g.width = w;
            g.height = h;
        }
    }
    auto it = cameras.find(stream_camera(stream));
    if (it == cameras.end())
        it = cameras.find(1);
    int sw = 0, sh = 0;
    if (it != cameras.end() && parse_size(it->second, sw, sh)) {
        g.source_width = sw;
        g.source_height = sh;
    } else {
        g.source_width = g.width;
        g.source_height = g.height;
    }
    return g;
}

int VirtualCamera::Impl::stream_camera(const StreamState &stream) const {
    std::string camera = stream.config.camera;
    GVariant *cam = find_property(stream, "Camera");
    if (cam && g_variant_is_of_type(cam, G_VARIANT_TYPE_STRING))
        camera = g_variant_get_string(cam, nullptr);
    return camera == "quad" ? 0 : atoi(camera.c_str());
}

std::shared_ptr<const SceneTimeline>
VirtualCamera::Impl::stream_scene(const StreamState &stream) const {
    auto it = scenes.find(stream_camera(stream));
    return it == scenes.end() ? nullptr : it->second;
}

bool VirtualCamera::Impl::device_mode_locked() const {
    JsonPtr array(json_loads(versions_json.c_str(), 0, nullptr));
    if (!array || !json_is_array(array.get()) || json_array_size(array.get()) == 0)
        return false;
    json_t *last = json_array_get(array.get(), json_array_size(array.get()) - 1);
    if (!json_is_string(last))
        return false;
    return std::string(json_string_value(last)).substr(0, 3) == "1.1";
}

// ---------------------------------------------------------------------------------------------
// Start and stop

VirtualCamera::VirtualCamera(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {
    impl_->owner = this;
}

VirtualCamera::~VirtualCamera() {
    stop();
}

bool VirtualCamera::start(const std::string &bus_address, GError **error) {
    Impl &d = *impl_;
    if (d.thread.joinable())
        return true;
    d.context.reset(g_main_context_new());
    d.loop.reset(g_main_loop_new(d.context.get(), FALSE));

    struct Startup {
        std::mutex m;
        std::condition_variable cv;
        bool ready = false;
        bool ok = false;
        GError *error = nullptr;
    };
    auto startup = std::make_shared<Startup>();
    d.thread = std::thread([&d, startup, bus_address] {
        g_main_context_push_thread_default(d.context.get());
        GError *err = nullptr;
        GDBusConnection *conn = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        bool ok = conn != nullptr;
        if (ok) {
            d.connection.reset(conn);
            {
                std::lock_guard<std::mutex> lock(d.mutex);
                d.unique_name = g_dbus_connection_get_unique_name(conn);
            }
            ok = d.register_objects(&err) && d.request_names(&err);
        }
        {
            std::lock_guard<std::mutex> lock(startup->m);
            startup->ok = ok;
            startup->error = err;
            startup->ready = true;
        }
        startup->cv.notify_all();
        if (ok)
            g_main_loop_run(d.loop.get());
        // Stopping (or a failed start): leave nothing on the bus, then run what is pending.
        d.unwatch_clients();
        d.answer_held_calls();
        d.close_channels();
        d.drop_overlays();
        d.unregister_objects();
        if (d.connection && !g_dbus_connection_is_closed(d.connection.get()))
            g_dbus_connection_close_sync(d.connection.get(), nullptr, nullptr);
        d.names_owned = false;
        d.let_go_of_connection();
        g_main_context_pop_thread_default(d.context.get());
    });

    std::unique_lock<std::mutex> lock(startup->m);
    startup->cv.wait(lock, [&] { return startup->ready; });
    if (startup->ok)
        return true;
    lock.unlock();
    d.thread.join();
    d.connection.reset();
    d.loop.reset();
    d.context.reset();
    g_propagate_error(error, startup->error);
    return false;
}

void VirtualCamera::stop() {
    Impl &d = *impl_;
    if (!d.thread.joinable())
        return;
    g_main_context_invoke(
        d.context.get(),
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        },
        d.loop.get());
    d.thread.join();
    d.connection.reset();
    d.loop.reset();
    d.context.reset();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.unique_name.clear();
    d.bump();
}

bool VirtualCamera::running() const {
    return impl_->thread.joinable();
}

std::string VirtualCamera::unique_name() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->unique_name;
}

// ---------------------------------------------------------------------------------------------
// Streams and other scripting

void VirtualCamera::add_stream(const StreamConfig &stream, bool emit) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->streams[stream.id] = Impl::make_stream(stream);
        impl_->bump();
    }
    if (emit)
        impl_->emit_stream_added(stream.id);
}

bool VirtualCamera::remove_stream(int stream_id, bool emit) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->streams.erase(stream_id) == 0)
            return false;
        impl_->bump();
    }
    if (emit)
        impl_->emit_stream_removed(stream_id);
    return true;
}

bool VirtualCamera::set_stream_property(int stream_id, const std::string &key, GVariant *value,
                                        bool emit) {
    VariantPtr owned = adopt_variant(value);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->streams.find(stream_id);
        if (it == impl_->streams.end())
            return false;
        auto &props = it->second.properties;
        auto p = props.begin();
        while (p != props.end() && p->first != key)
            ++p;
        if (!owned) {
            if (p != props.end())
                props.erase(p);
        } else if (p != props.end()) {
            p->second = std::move(owned);
        } else {
            props.emplace_back(key, std::move(owned));
        }
        impl_->bump();
    }
    if (emit)
        impl_->emit_stream_added(stream_id);
    return true;
}

bool VirtualCamera::set_stream_interfaces(int stream_id, GVariant *interfaces, bool emit) {
    VariantPtr owned = adopt_variant(interfaces);
    if (owned && !g_variant_is_of_type(owned.get(), G_VARIANT_TYPE("a{sa{sv}}")))
        return false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->streams.find(stream_id);
        if (it == impl_->streams.end())
            return false;
        it->second.raw_interfaces = std::move(owned);
        impl_->bump();
    }
    if (emit)
        impl_->emit_stream_added(stream_id);
    return true;
}

void VirtualCamera::emit_stream_signal(const std::string &member, GVariant *parameters) {
    impl_->emit_signal(kStreamManagerPath, kObjectManagerInterface, member.c_str(), parameters);
}

std::vector<StreamConfig> VirtualCamera::streams() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<StreamConfig> out;
    for (const auto &[id, s] : impl_->streams)
        out.push_back(s.config);
    return out;
}

void VirtualCamera::set_source_resolution(int camera, int width, int height) {
    set_source_resolution(camera, std::to_string(width) + "x" + std::to_string(height));
}

void VirtualCamera::set_source_resolution(int camera, const std::string &text) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->cameras[camera] = text;
    impl_->bump();
}

void VirtualCamera::remove_camera(int camera) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->cameras.erase(camera);
    impl_->bump();
}

void VirtualCamera::set_versions(const std::vector<std::string> &versions) {
    set_versions_json(versions_to_json(versions));
}

void VirtualCamera::set_versions_json(const std::string &json_array) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->versions_json = json_array;
    impl_->bump();
}

bool VirtualCamera::device_mode() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->device_mode_locked();
}

void VirtualCamera::set_palette(const std::vector<PaletteEntry> &palette) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->palette = palette;
    impl_->palette_json = palette_to_json(palette);
    impl_->bump();
}

void VirtualCamera::set_palette_json(const std::string &json_value) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->palette_json = json_value;
    impl_->bump();
}

void VirtualCamera::set_frame_time(int64_t sec, int64_t usec, int64_t step_usec) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->frame_sec = sec;
    impl_->frame_usec = usec;
    impl_->frame_step = step_usec;
}

bool VirtualCamera::release_names(bool reset, GError **error) {
    bool ok = false;
    impl_->run_on_thread([&] {
        ok = impl_->release_bus_names(error);
        if (reset) {
            impl_->close_channels();
            impl_->drop_overlays();
        }
    });
    return ok;
}

bool VirtualCamera::own_names(GError **error) {
    bool ok = false;
    impl_->run_on_thread([&] { ok = impl_->request_names(error); });
    return ok;
}

namespace {

bool is_service_name(const std::string &name, GError **error) {
    if (name == kGraphicsBusName || name == kOverlayBusName)
        return true;
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Not a name of the camera: %s",
                name.c_str());
    return false;
}

} // namespace

bool VirtualCamera::release_name(const std::string &name, bool reset, GError **error) {
    if (!is_service_name(name, error))
        return false;
    bool ok = false;
    impl_->run_on_thread([&] {
        ok = impl_->release_bus_name(name.c_str(), error);
        if (reset && name == kGraphicsBusName)
            impl_->close_channels();
        else if (reset)
            impl_->drop_overlays();
    });
    return ok;
}

bool VirtualCamera::own_name(const std::string &name, GError **error) {
    if (!is_service_name(name, error))
        return false;
    bool ok = false;
    impl_->run_on_thread([&] { ok = impl_->request_name(name.c_str(), error); });
    return ok;
}

void VirtualCamera::fail_dbus(const std::string &member, int count, const DbusFailure &failure) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (int i = 0; i < count; ++i)
        impl_->dbus_failures[member].push_back(failure);
}

void VirtualCamera::fail_command(const std::string &method, int count,
                                 const CommandFailure &failure) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (int i = 0; i < count; ++i)
        impl_->command_failures[method].push_back(failure);
}

void VirtualCamera::clear_failures() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->dbus_failures.clear();
    impl_->command_failures.clear();
}

// ---------------------------------------------------------------------------------------------
// The record

std::vector<Event> VirtualCamera::events() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->events;
}

namespace {

// The events of `kind` whose `field` is `name` (every one of them for "").
std::vector<Event> events_named(const std::vector<Event> &events, EventKind kind,
                                std::string Event::*field, const std::string &name) {
    std::vector<Event> out;
    for (const Event &e : events) {
        if (e.kind == kind && (name.empty() || e.*field == name))
            out.push_back(e);
    }
    return out;
}

} // namespace

std::vector<Event> VirtualCamera::dbus_calls(const std::string &member) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return events_named(impl_->events, EventKind::DbusCall, &Event::member, member);
}

std::vector<Event> VirtualCamera::requests(const std::string &method) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return events_named(impl_->events, EventKind::CommandRequest, &Event::method, method);
}

std::vector<Submission> VirtualCamera::submissions() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->submissions;
}

std::vector<PropertiesCall> VirtualCamera::property_calls() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->property_calls;
}

size_t VirtualCamera::record_bytes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->event_bytes + impl_->submission_bytes + impl_->property_bytes;
}

std::vector<OverlayInfo> VirtualCamera::overlays(int stream_id, bool pixels) const {
    std::vector<OverlayInfo> out;
    std::vector<std::shared_ptr<const OverlayImage>> images; // whose pixels `out` shows
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (const auto &[id, o] : impl_->overlays) {
            if (stream_id != -1 && o->stream_id != stream_id)
                continue;
            OverlayInfo info;
            info.overlay_id = o->id;
            info.object_path = o->path;
            info.stream_id = o->stream_id;
            info.width = o->width;
            info.height = o->height;
            info.format = o->format;
            info.buffers = o->ring.count();
            info.buffer_size = o->ring.buffer_size();
            info.properties = o->properties;
            info.shown = o->shown;
            info.image = o->image;
            info.palette = o->palette;
            info.order = o->order;
            out.push_back(std::move(info));
            images.push_back(pixels ? o->published : nullptr);
            if (images.back() && images.back()->source)
                images.back()->source->mark_looked_at();
        }
    }
    // Read outside the lock, as a composition reads them (see PixelSource::now()).
    for (size_t i = 0; i < out.size(); ++i) {
        if (images[i])
            out[i].pixels = images[i]->source ? images[i]->source->now() : images[i]->pixels;
    }
    return out;
}

size_t VirtualCamera::open_channels() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->channels.size();
}

void VirtualCamera::clear_record() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->events.clear();
    impl_->submissions.clear();
    impl_->property_calls.clear();
    impl_->event_bytes = impl_->submission_bytes = impl_->property_bytes = 0;
    impl_->bump();
}

bool VirtualCamera::wait_until(const std::function<bool()> &predicate, int timeout_ms) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (predicate())
            return true;
        std::unique_lock<std::mutex> lock(impl_->mutex);
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        const uint64_t seen = impl_->generation;
        // The predicate ran without the lock: a change in between is caught by the short
        // wait, a change later by the notification.
        const auto until = std::min(deadline, now + std::chrono::milliseconds(20));
        impl_->changed.wait_until(lock, until, [&] { return impl_->generation != seen; });
    }
}

bool VirtualCamera::wait_for_submissions(size_t count, int timeout_ms) const {
    return wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            return impl_->submissions.size() >= count;
        },
        timeout_ms);
}

bool VirtualCamera::wait_for_requests(const std::string &method, size_t count,
                                      int timeout_ms) const {
    return wait_until([&] { return requests(method).size() >= count; }, timeout_ms);
}

bool VirtualCamera::wait_for_calls(const std::string &member, size_t count, int timeout_ms) const {
    return wait_until([&] { return dbus_calls(member).size() >= count; }, timeout_ms);
}

// ---------------------------------------------------------------------------------------------
// Composition

namespace {

void add_bytes(std::string &key, const void *data, size_t size) {
    key.append(static_cast<const char *>(data), size);
}

void add_number(std::string &key, uint64_t value) {
    add_bytes(key, &value, sizeof value);
}

} // namespace

uint64_t VirtualCamera::Impl::scene_frame(const StreamState &stream) const {
    const std::shared_ptr<const SceneTimeline> scene = stream_scene(stream);
    return scene ? scene->clock().number : 0;
}

std::string VirtualCamera::Impl::frame_key(
    const StreamState &stream,
    const std::vector<std::shared_ptr<const OverlayImage>> &images) const {
    std::string key;
    const StreamGeometry g = stream_geometry(stream);
    const StreamConfig &c = stream.config;
    for (long long v :
         {static_cast<long long>(g.stream_id), static_cast<long long>(g.width),
          static_cast<long long>(g.height), static_cast<long long>(g.source_width),
          static_cast<long long>(g.source_height), static_cast<long long>(stream_swapped(stream)),
          static_cast<long long>(c.rotation), static_cast<long long>(c.mirror),
          static_cast<long long>(c.fps)})
        add_number(key, static_cast<uint64_t>(v));
    // Which scene, and which of its frames.
    add_number(key, reinterpret_cast<uintptr_t>(stream_scene(stream).get()));
    add_number(key, scene_frame(stream));
    // Each image stands for everything it shows: a change of any is a new image.
    for (const auto &image : images)
        add_number(key, image->revision);
    return key;
}

FrameInputs VirtualCamera::Impl::frame_inputs(const StreamState &stream) {
    FrameInputs in;
    for (const auto &[id, o] : overlays) {
        if (o->stream_id != stream.config.id)
            continue;
        if (std::shared_ptr<const OverlayImage> image = current_image(*o))
            in.images.push_back(std::move(image));
    }
    in.key = frame_key(stream, in.images);
    in.geometry = stream_geometry(stream);
    in.camera = stream_camera(stream);
    in.scene = stream_scene(stream);
    return in;
}

bool VirtualCamera::frame_inputs(int stream_id, FrameInputs &inputs,
                                 const std::function<bool(const FrameInputs &)> &will_read) const {
    Impl &d = *impl_;
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.streams.find(stream_id);
    if (it == d.streams.end())
        return false;
    inputs = d.frame_inputs(it->second);
    if (will_read && will_read(inputs)) {
        // Ordered with take_if_looked_at() by the lock: a buffer handed out again from now on
        // keeps its bytes for this reader.
        for (const auto &image : inputs.images) {
            if (image->source)
                image->source->mark_looked_at();
        }
    }
    return true;
}

void VirtualCamera::set_scene(int camera, std::shared_ptr<const SceneTimeline> scene) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (scene)
        impl_->scenes[camera] = std::move(scene);
    else
        impl_->scenes.erase(camera);
    impl_->bump();
}

uint64_t VirtualCamera::scene_frame(int stream_id) const {
    std::shared_ptr<const SceneTimeline> scene;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        auto it = impl_->streams.find(stream_id);
        if (it == impl_->streams.end())
            return 0;
        scene = impl_->stream_scene(it->second);
    }
    return scene ? scene->clock().number : 0;
}

void VirtualCamera::add_extension(Extension *extension) {
    impl_->extensions.push_back(extension);
}

std::string VirtualCamera::describe_streams() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::string text;
    for (const auto &[id, s] : impl_->streams) {
        text += Impl::stream_path(id) + "\n";
        VariantPtr ifaces(impl_->stream_interfaces(s));
        GVariantIter iter;
        g_variant_iter_init(&iter, ifaces.get());
        const char *name = nullptr;
        GVariant *props = nullptr;
        while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &props)) {
            VariantPtr owned(props);
            text += std::string("  ") + name + "\n";
            GVariantIter piter;
            g_variant_iter_init(&piter, props);
            const char *key = nullptr;
            GVariant *value = nullptr;
            while (g_variant_iter_next(&piter, "{&sv}", &key, &value)) {
                VariantPtr owned_value(value);
                text += std::string("    ") + key + " = " + print_variant(value) + "\n";
            }
        }
    }
    return text;
}

std::string VirtualCamera::cost_report() const {
    return impl_->metrics.report_json(g_get_monotonic_time());
}

std::string VirtualCamera::cost_figures_json() const {
    return impl_->metrics.live_json(g_get_monotonic_time());
}

} // namespace tessra::virtcam
