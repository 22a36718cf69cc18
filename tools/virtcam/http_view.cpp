// SPDX-License-Identifier: MIT
// The live view's HTTP server.
#include "http_view.h"

#include "http_costs.h"
#include "http_page.h"
#include "util.h"

#include <libsoup/soup.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessra::virtcam {

namespace {

// Serves a VirtualCamera's composed streams to browsers from a libsoup server on its own thread.
// start() checks the address, launches Impl::run() and waits until that thread listens or has
// failed; stop() posts a quit into the thread's main loop and joins it. In between, handle()
// answers by path with fixed text, JSON or a PNG composed on demand. streams_json() fingerprints
// every stream and raises its generation when the print changes, which tells the page to load the
// frame again. The mutex covers the start-up result and the port; the generations belong to the
// server thread while it runs.
struct UriListDeleter {
    void operator()(GSList *list) const {
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
};
using UriListPtr = std::unique_ptr<GSList, UriListDeleter>;

// FNV-1a over everything that goes into a stream's frame.
class Fingerprint {
public:
    void add(const void *data, size_t size) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < size; ++i)
            hash_ = (hash_ ^ bytes[i]) * 1099511628211ull;
    }
    void add(long long value) { add(&value, sizeof value); }
    // The length goes in first so that neighbouring texts cannot run together: "ab" then "c"
    // hashes 2, ab, 1, c, while "a" then "bc" hashes 1, a, 2, bc.
    void add(const std::string &text) {
        add(static_cast<long long>(text.size()));
        add(text.data(), text.size());
    }
    uint64_t value() const { return hash_; }

private:
    uint64_t hash_ = 14695981039346656037ull;
};

// Equal prints count as the same picture, so anything new that changes a composed frame must be
// added here, or the page keeps the old image. The scene is not included; streams_json() mixes it
// in.
uint64_t fingerprint(const StreamConfig &s, const std::vector<const OverlayInfo *> &overlays) {
    Fingerprint f;
    for (long long v : {s.id, s.width, s.height, s.rotation, s.mirror, s.swap ? 1 : 0})
        f.add(v);
    f.add(s.camera);
    f.add(s.type);
    for (const OverlayInfo *o : overlays) {
        for (long long v : {static_cast<long long>(o->overlay_id), static_cast<long long>(o->width),
                            static_cast<long long>(o->height), static_cast<long long>(o->format),
                            static_cast<long long>(o->shown), static_cast<long long>(o->order)})
            f.add(v);
        for (const auto &[key, value] : o->properties) {
            f.add(key);
            f.add(value);
        }
        f.add(static_cast<long long>(o->pixels.size()));
        f.add(o->pixels.data(), o->pixels.size());
        for (const PaletteEntry &p : o->palette) {
            // Copied member by member into a byte array, so that padding a PaletteEntry might have
            // cannot reach the hash.
            const unsigned char entry[] = {p.a, p.r, p.g, p.b, p.pixelate};
            f.add(entry, sizeof entry);
        }
    }
    return f.value();
}

const char *format_name(PixelFormat format) {
    switch (format) {
    case PixelFormat::Argb32:
        return "argb32";
    case PixelFormat::Palette4:
        return "palette4";
    case PixelFormat::Palette1:
        return "palette1";
    }
    return "unknown";
}

std::string dump(json_t *json) {
    // The first pass has no buffer and only measures; the second fills a string of exactly that
    // size. A failed dump measures 0 and gives an empty text.
    const size_t size = json_dumpb(json, nullptr, 0, JSON_COMPACT);
    std::string text(size, '\0');
    json_dumpb(json, text.data(), size, JSON_COMPACT);
    return text;
}

// Cairo hands the PNG over in pieces, in order; closure is the string in handle() that collects
// them.
cairo_status_t append_png(void *closure, const unsigned char *data, unsigned int length) {
    static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The host part of a Host header: "name", "name:port", "[v6]" or "[v6]:port".
std::string host_of(const char *header) {
    std::string text = header;
    // IPv6 text has colons of its own, so the brackets mark its end: "[::1]:8080" has its close at
    // 4 and gives "::1". Without a closing bracket the result is empty, which handle() refuses
    // when it checks hosts.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        return close == std::string::npos ? "" : text.substr(1, close - 1);
    }
    const size_t colon = text.find(':');
    return colon == std::string::npos ? text : text.substr(0, colon);
}

void respond(SoupServerMessage *msg, guint status, const char *type, const std::string &body) {
    soup_server_message_set_status(msg, status, nullptr);
    SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
    // Generations start again at 1 with each run of the server thread, so a kept copy of an image
    // address could be a different picture.
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    // The body is copied into the message, since callers pass strings that are gone before the
    // reply is sent.
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

void respond_text(SoupServerMessage *msg, guint status, const std::string &text) {
    respond(msg, status, "text/plain; charset=utf-8", text + "\n");
}

} // namespace

// Splits and checks the text, and writes host and port only on success. "[::1]:8080" gives "::1"
// and 8080; a text of neither accepted shape leaves h and p empty and ends in the first error.
bool parse_http_address(const std::string &text, std::string &host, int &port, GError **error) {
    std::string h, p;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') {
            h = text.substr(1, close - 1);
            p = text.substr(close + 2);
        }
    } else {
        const size_t colon = text.rfind(':');
        // Without brackets exactly one colon is accepted, as "::1:80" would not tell where the
        // address ends.
        if (colon != std::string::npos && text.find(':') == colon) {
            h = text.substr(0, colon);
            p = text.substr(colon + 1);
        }
    }
    guint64 number = 0;
    if (h.empty() || p.empty() ||
        !g_ascii_string_to_unsigned(p.c_str(), 10, 0, 65535, &number, nullptr)) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "Bad address \"%s\": HOST:PORT or [IPV6]:PORT, the port 0 to 65535",
                    text.c_str());
        return false;
    }
    // The parser below takes numeric addresses only and looks no names up, so this one name is
    // replaced first.
    if (g_ascii_strcasecmp(h.c_str(), "localhost") == 0)
        h = "127.0.0.1";
    ObjectPtr<GInetAddress> address(g_inet_address_new_from_string(h.c_str()));
    if (!address) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "Bad address \"%s\": the host is not a numeric address", text.c_str());
        return false;
    }
    host = h;
    port = static_cast<int>(number);
    return true;
}

// False for text that is not a numeric address, names included, which is why handle() compares
// with "localhost" separately.
bool is_loopback_address(const std::string &host) {
    ObjectPtr<GInetAddress> address(g_inet_address_new_from_string(host.c_str()));
    return address && g_inet_address_get_is_loopback(address.get());
}

struct HttpView::Impl {
    explicit Impl(const VirtualCamera &c) : camera(c) {}
    const VirtualCamera &camera;

    // Set by start(), read by the server thread.
    std::string host;
    // 0 lets the system pick a free port; run() then reports the one it got.
    int wanted_port = 0;
    // On when the server is bound to a loopback address; handle() then refuses requests whose Host
    // names anything else.
    bool check_host = true;
    MainContextPtr context;
    MainLoopPtr loop;
    std::thread thread;

    // Start-up handshake.
    std::mutex mutex;
    std::condition_variable ready_changed;
    // The condition start() waits for. It stays true after the notify, so a server thread that
    // finishes first is not missed.
    bool ready = false;
    ErrorPtr start_error;
    // The port really listened on, or 0 when the server did not start or has been stopped.
    int port = 0;

    // Server thread only.
    struct Tracked {
        uint64_t fingerprint = 0;
        // 0 means not yet reported; the first answer that lists the stream makes it 1, so it never
        // equals the 0 a new card starts with.
        uint64_t generation = 0;
    };
    // Entries by stream id, as of the last /streams.json answer. stop() clears them, but only
    // after joining the thread.
    std::map<int, Tracked> tracked;

    void run();
    void handle(SoupServerMessage *msg, const char *path);
    std::string streams_json();
};

// The server lives and dies inside this function, on the thread that uses it. The result is
// published once, whether listening worked or not, because start() blocks until then.
void HttpView::Impl::run() {
    // Has to come before the server listens: libsoup attaches its sources to the thread's default
    // context, and the loop runs this one.
    g_main_context_push_thread_default(context.get());
    ObjectPtr<SoupServer> server(static_cast<SoupServer *>(
        g_object_new(SOUP_TYPE_SERVER, "server-header", "tessra-virtcam ", nullptr)));
    // A null path makes this the handler for every request, so all routing is done in handle().
    soup_server_add_handler(
        server.get(), nullptr,
        [](SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer data) {
            static_cast<Impl *>(data)->handle(msg, path);
        },
        this, nullptr);
    ErrorOut err;
    ObjectPtr<GSocketAddress> address(
        g_inet_socket_address_new_from_string(host.c_str(), static_cast<guint>(wanted_port)));
    bool ok = false;
    int chosen = 0;
    if (!address) {
        g_set_error(err.out(), G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Bad address %s",
                    host.c_str());
    } else if (soup_server_listen(server.get(), address.get(),
                                  static_cast<SoupServerListenOptions>(0), err.out())) {
        // With a wanted port of 0 the number is known only now, so it is read back from the
        // address the server listens on.
        UriListPtr uris(soup_server_get_uris(server.get()));
        chosen = uris ? g_uri_get_port(static_cast<GUri *>(uris->data)) : 0;
        ok = chosen > 0;
        if (!ok)
            g_set_error_literal(err.out(), G_IO_ERROR, G_IO_ERROR_FAILED, "No port listened on");
    }
    {
        // Port, error and flag change together under the lock, so start() sees a complete result
        // when it wakes. The error is copied because err goes away with this function.
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
        port = ok ? chosen : 0;
        if (!ok)
            start_error.reset(g_error_copy(err.get()));
    }
    ready_changed.notify_all();
    if (ok)
        g_main_loop_run(loop.get());
    soup_server_disconnect(server.get());
    server.reset();
    // What the server still had queued (closing connections) runs here, on its own context.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());
}

// Describes every stream with its overlays, and moves the generations on as it does so; it must
// run on the server thread.
std::string HttpView::Impl::streams_json() {
    const std::vector<StreamConfig> streams = camera.streams();
    const std::vector<OverlayInfo> overlays = camera.overlays();
    JsonPtr list(json_array());
    std::map<int, Tracked> seen;
    for (const StreamConfig &s : streams) {
        // Points into the local overlays vector, which stays unchanged until the function returns.
        std::vector<const OverlayInfo *> on_stream;
        for (const OverlayInfo &o : overlays) {
            if (o.stream_id == s.id)
                on_stream.push_back(&o);
        }
        // Starts from the entry of the last answer, or from zeros for an id that was not in it.
        Tracked t = tracked.count(s.id) ? tracked[s.id] : Tracked();
        // A stream over footage changes with every scene frame too.
        const uint64_t print = fingerprint(s, on_stream) ^ camera.scene_frame(s.id);
        // The test for 0 gives a new stream generation 1 whatever its print is. An unchanged print
        // keeps 1 in the next answer, a changed one makes it 2.
        if (t.generation == 0 || print != t.fingerprint) {
            t.fingerprint = print;
            ++t.generation;
        }
        seen[s.id] = t;

        json_t *stream = json_object();
        // The list takes over the reference, and the bare pointer is used to fill the object in
        // afterwards. The overlay items and their properties are built the same way.
        json_array_append_new(list.get(), stream);
        json_object_set_new(stream, "id", json_integer(s.id));
        const std::string path = std::string(kStreamManagerPath) + "/" + std::to_string(s.id);
        json_object_set_new(stream, "path", json_string(path.c_str()));
        json_object_set_new(stream, "camera", json_string(s.camera.c_str()));
        json_object_set_new(stream, "width", json_integer(s.width));
        json_object_set_new(stream, "height", json_integer(s.height));
        json_object_set_new(stream, "type", json_string(s.type.c_str()));
        json_object_set_new(stream, "rotation", json_integer(s.rotation));
        json_object_set_new(stream, "mirror", json_integer(s.mirror));
        json_object_set_new(stream, "swap", json_boolean(s.swap));
        json_object_set_new(stream, "generation",
                            json_integer(static_cast<json_int_t>(t.generation)));
        // The number only makes the address new for the browser; handle() matches the path alone
        // and composes the current frame.
        const std::string image =
            "/stream/" + std::to_string(s.id) + ".png?generation=" + std::to_string(t.generation);
        json_object_set_new(stream, "image", json_string(image.c_str()));
        json_t *items = json_array();
        json_object_set_new(stream, "overlays", items);
        for (const OverlayInfo *o : on_stream) {
            json_t *item = json_object();
            json_array_append_new(items, item);
            json_object_set_new(item, "id", json_integer(o->overlay_id));
            json_object_set_new(item, "path", json_string(o->object_path.c_str()));
            json_object_set_new(item, "width", json_integer(o->width));
            json_object_set_new(item, "height", json_integer(o->height));
            json_object_set_new(item, "format", json_string(format_name(o->format)));
            json_object_set_new(item, "buffers", json_integer(o->buffers));
            json_object_set_new(item, "shown", json_boolean(o->shown));
            json_t *properties = json_object();
            json_object_set_new(item, "properties", properties);
            for (const auto &[key, value] : o->properties) {
                // Keys and values come from the bus: text that is not UTF-8 is left out.
                if (json_t *v = json_string(value.c_str()))
                    json_object_set_new(properties, key.c_str(), v);
            }
        }
    }
    // Replaces the table as a whole, so ids of streams that are gone do not pile up.
    tracked = std::move(seen);
    JsonPtr root(json_object());
    // The root takes over the list's reference, hence release(); otherwise it would be dropped
    // twice.
    json_object_set_new(root.get(), "streams", list.release());
    return dump(root.get());
}

// Checks the host, then the method, then the path; each branch sends one reply and returns, and
// whatever matches nothing gets a 404 at the end.
void HttpView::Impl::handle(SoupServerMessage *msg, const char *path) {
    if (check_host) {
        const char *header =
            soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
        const std::string name = header ? host_of(header) : "localhost";
        if (g_ascii_strcasecmp(name.c_str(), "localhost") != 0 && !is_loopback_address(name)) {
            respond_text(msg, SOUP_STATUS_FORBIDDEN, "This live view answers loopback names only");
            return;
        }
    }
    const char *method = soup_server_message_get_method(msg);
    // Comparing pointers works here because libsoup interns method names, and these constants are
    // the interned strings.
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                     "GET, HEAD");
        respond_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET or HEAD only");
        return;
    }
    const std::string p = path ? path : "";
    if (p == "/" || p == "/index.html") {
        soup_message_headers_replace(
            soup_server_message_get_response_headers(msg), "Content-Security-Policy",
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'");
        respond(msg, SOUP_STATUS_OK, "text/html; charset=utf-8", kLiveViewHtml);
        return;
    }
    if (p == "/view.js") {
        respond(msg, SOUP_STATUS_OK, "text/javascript; charset=utf-8", kLiveViewScript);
        return;
    }
    // What each overlay costs, and the script that shows it.
    if (p == "/costs.json") {
        respond(msg, SOUP_STATUS_OK, "application/json", camera.cost_figures_json());
        return;
    }
    if (p == "/costs.js") {
        respond(msg, SOUP_STATUS_OK, "text/javascript; charset=utf-8", kCostsScript);
        return;
    }
    if (p == "/favicon.ico") { // asked by every browser; there is none
        soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
        return;
    }
    if (p == "/streams.json") {
        respond(msg, SOUP_STATUS_OK, "application/json", streams_json());
        return;
    }
    const std::string prefix = "/stream/", suffix = ".png";
    // The size test demands at least one character between the two parts: "/stream/3.png" has 13
    // against 12 and yields "3", while "/stream/.png" has just 12 and falls through to the 404.
    if (p.size() > prefix.size() + suffix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
        p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string id = p.substr(prefix.size(), p.size() - prefix.size() - suffix.size());
        gint64 stream = 0;
        SurfacePtr frame;
        if (g_ascii_string_to_signed(id.c_str(), 10, INT_MIN, INT_MAX, &stream, nullptr))
            frame = camera.compose(static_cast<int>(stream));
        // Null both when the id is not a whole number in int range and when compose() gave no
        // frame; the two get the same reply.
        if (!frame) {
            respond_text(msg, SOUP_STATUS_NOT_FOUND, "No stream " + id);
            return;
        }
        std::string png;
        if (cairo_surface_write_to_png_stream(frame.get(), append_png, &png) !=
            CAIRO_STATUS_SUCCESS) {
            respond_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "Cannot encode the frame");
            return;
        }
        respond(msg, SOUP_STATUS_OK, "image/png", png);
        return;
    }
    respond_text(msg, SOUP_STATUS_NOT_FOUND, "Not found: " + p);
}

HttpView::HttpView(const VirtualCamera &camera) : impl_(std::make_unique<Impl>(camera)) {}

// A std::thread destroyed while still joinable ends the program, so the server is stopped first.
HttpView::~HttpView() {
    stop();
}

// Returns only once the server listens or has failed. Each check before the thread is launched
// leaves the object as it was, and after a failed launch the thread is joined, so start() can be
// called again.
bool HttpView::start(const std::string &host, int port, bool allow_remote, GError **error) {
    Impl &d = *impl_;
    if (d.thread.joinable()) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "The live view runs already");
        return false;
    }
    ObjectPtr<GInetAddress> address(g_inet_address_new_from_string(host.c_str()));
    if (!address) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Not a numeric address: \"%s\"",
                    host.c_str());
        return false;
    }
    const bool loopback = g_inet_address_get_is_loopback(address.get());
    if (!loopback && !allow_remote) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                    "%s is not a loopback address: the live view would be open to the network "
                    "(give --http-allow-remote to allow it)",
                    host.c_str());
        return false;
    }
    if (port < 0 || port > 65535) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Bad port %d", port);
        return false;
    }
    // Written before the thread exists, so the thread can read these fields without the lock.
    d.host = host;
    d.wanted_port = port;
    d.check_host = loopback;
    d.context.reset(g_main_context_new());
    d.loop.reset(g_main_loop_new(d.context.get(), FALSE));
    d.ready = false;
    d.start_error.reset();
    d.thread = std::thread([&d] { d.run(); });
    std::unique_lock<std::mutex> lock(d.mutex);
    d.ready_changed.wait(lock, [&] { return d.ready; });
    if (d.port > 0)
        return true;
    // Taken while the lock is still held. The join has to come before the loop and context are
    // dropped, because run() still uses the context after it has reported the failure.
    ErrorPtr failed = std::move(d.start_error);
    lock.unlock();
    d.thread.join();
    d.loop.reset();
    d.context.reset();
    g_propagate_error(error, failed.release());
    return false;
}

// Blocks until the server thread has ended, and does nothing when none is running. It must not be
// called from that thread, which cannot join itself.
void HttpView::stop() {
    Impl &d = *impl_;
    if (!d.thread.joinable())
        return;
    // Quits from within the loop, so that a quit cannot come before the loop runs.
    SourcePtr quit(g_idle_source_new());
    g_source_set_callback(
        quit.get(),
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        },
        d.loop.get(), nullptr);
    // Attaching to the server's context makes the callback run on the server thread and wakes its
    // loop if it is idle.
    g_source_attach(quit.get(), d.context.get());
    d.thread.join();
    quit.reset();
    // Only after the join, as run() drains and pops the context on its way out.
    d.loop.reset();
    d.context.reset();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.port = 0;
    d.tracked.clear();
}

int HttpView::port() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->port;
}

std::string HttpView::url() const {
    const int p = port();
    if (p == 0)
        return "";
    const bool v6 = impl_->host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + impl_->host + "]" : impl_->host) + ":" + std::to_string(p) + "/";
}

} // namespace tessra::virtcam
