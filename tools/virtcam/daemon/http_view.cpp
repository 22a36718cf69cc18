// SPDX-License-Identifier: MIT
// The live view's HTTP server.
#include "http_view.h"

#include "http_costs.h"
#include "http_page.h"
#include "jpeg.h"
#include "glib_ptr.h"
#include "sink.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tessra::virtcam {

namespace {

// FNV-1a over everything that goes into a stream's frame.
class Fingerprint {
public:
    void add(const void *data, size_t size) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < size; ++i)
            hash_ = (hash_ ^ bytes[i]) * 1099511628211ull;
    }
    void add(long long value) { add(&value, sizeof value); }
    void add(const std::string &text) {
        add(static_cast<long long>(text.size()));
        add(text.data(), text.size());
    }
    uint64_t value() const { return hash_; }

private:
    uint64_t hash_ = 14695981039346656037ull;
};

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
        f.add(static_cast<long long>(o->image));
        for (const PaletteEntry &p : o->palette) {
            const unsigned char entry[] = {p.a, p.r, p.g, p.b, p.pixelate};
            f.add(entry, sizeof entry);
        }
    }
    return f.value();
}

std::string dump(json_t *json) {
    const size_t size = json_dumpb(json, nullptr, 0, JSON_COMPACT);
    std::string text(size, '\0');
    json_dumpb(json, text.data(), size, JSON_COMPACT);
    return text;
}

cairo_status_t append_png(void *closure, const unsigned char *data, unsigned int length) {
    static_cast<std::string *>(closure)->append(reinterpret_cast<const char *>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The host part of a Host header: "name", "name:port", "[v6]" or "[v6]:port".
std::string host_of(const char *header) {
    std::string text = header;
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
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

void respond_text(SoupServerMessage *msg, guint status, const std::string &text) {
    respond(msg, status, "text/plain; charset=utf-8", text + "\n");
}

// Bounds a client's WebSocket message in all its frames together. The connection's
// "max-incoming-payload-size" bounds each frame alone, and the connection gathers a message's
// frames until its last: one sent as frame after frame without that would grow without end.
// Every /live connection has one, not negotiated (the handshake names none and no frame
// changes); it sees each frame before the connection gathers it.
struct MessageBound {
    SoupWebsocketExtension parent;
    guint64 limit;    // bytes
    guint64 gathered; // the data frames of the message so far
};
struct MessageBoundClass {
    SoupWebsocketExtensionClass parent;
};

G_DEFINE_TYPE(MessageBound, message_bound, SOUP_TYPE_WEBSOCKET_EXTENSION)

GBytes *message_bound_incoming(SoupWebsocketExtension *extension, guint8 *header, GBytes *payload,
                               GError **error) {
    auto *self = reinterpret_cast<MessageBound *>(extension);
    // The connection lets reserved bits through to its extensions: none is in use here.
    if (header[0] & 0x70) {
        g_bytes_unref(payload);
        g_set_error_literal(error, SOUP_WEBSOCKET_ERROR, SOUP_WEBSOCKET_CLOSE_PROTOCOL_ERROR,
                            "Reserved bits set");
        return nullptr;
    }
    const unsigned opcode = header[0] & 0x0f;
    if (opcode & 0x08)
        return payload; // a control frame (125 bytes at most), within a message or not
    if (opcode != 0)
        self->gathered = 0; // a message's first frame
    self->gathered += g_bytes_get_size(payload);
    if (self->gathered > self->limit) {
        g_bytes_unref(payload);
        // The connection closes with the error's code.
        g_set_error_literal(error, SOUP_WEBSOCKET_ERROR, SOUP_WEBSOCKET_CLOSE_TOO_BIG,
                            "Message too big");
        return nullptr;
    }
    return payload;
}

void message_bound_class_init(MessageBoundClass *klass) {
    klass->parent.name = "x-tessra-message-bound";
    klass->parent.process_incoming_message = message_bound_incoming;
}

void message_bound_init(MessageBound *self) {
    self->limit = 0;
    self->gathered = 0;
}

SoupWebsocketExtension *message_bound_new(guint64 limit) {
    auto *bound = static_cast<MessageBound *>(g_object_new(message_bound_get_type(), nullptr));
    bound->limit = limit;
    return &bound->parent;
}

} // namespace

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

bool is_loopback_address(const std::string &host) {
    ObjectPtr<GInetAddress> address(g_inet_address_new_from_string(host.c_str()));
    return address && g_inet_address_get_is_loopback(address.get());
}

namespace {

// The number that ends an overlay's object path (".../Overlay/13": 13), as ListOverlays on
// the control object shows it; -1 when the path ends otherwise.
long long path_number(const std::string &path) {
    const size_t slash = path.rfind('/');
    gint64 n = -1;
    if (slash == std::string::npos ||
        !g_ascii_string_to_signed(path.c_str() + slash + 1, 10, 0, G_MAXINT32, &n, nullptr))
        return -1;
    return n;
}

json_t *overlay_json(const OverlayInfo &o) {
    json_t *item = json_object();
    json_object_set_new(item, "id", json_integer(o.overlay_id));
    json_object_set_new(item, "overlay", json_integer(path_number(o.object_path)));
    json_object_set_new(item, "path", json_string(o.object_path.c_str()));
    json_object_set_new(item, "width", json_integer(o.width));
    json_object_set_new(item, "height", json_integer(o.height));
    json_object_set_new(item, "format", json_string(pixel_format_name(o.format)));
    json_object_set_new(item, "buffers", json_integer(o.buffers));
    json_object_set_new(item, "shown", json_boolean(o.shown));
    json_t *properties = json_object();
    json_object_set_new(item, "properties", properties);
    for (const auto &[key, value] : o.properties) {
        // Keys and values come from the bus: text that is not UTF-8 is left out.
        if (json_t *v = json_string(value.c_str()))
            json_object_set_new(properties, key.c_str(), v);
    }
    return item;
}

json_t *overlays_json(const std::vector<const OverlayInfo *> &overlays) {
    json_t *items = json_array();
    for (const OverlayInfo *o : overlays)
        json_array_append_new(items, overlay_json(*o));
    return items;
}

// The stream's facts, without its overlays.
json_t *stream_json(const StreamConfig &s) {
    json_t *stream = json_object();
    json_object_set_new(stream, "id", json_integer(s.id));
    const std::string path = std::string(kStreamManagerPath) + "/" + std::to_string(s.id);
    json_object_set_new(stream, "path", json_string(path.c_str()));
    json_object_set_new(stream, "camera", json_string(s.camera.c_str()));
    json_object_set_new(stream, "width", json_integer(s.width));
    json_object_set_new(stream, "height", json_integer(s.height));
    json_object_set_new(stream, "fps", json_integer(s.fps));
    json_object_set_new(stream, "type", json_string(s.type.c_str()));
    json_object_set_new(stream, "rotation", json_integer(s.rotation));
    json_object_set_new(stream, "mirror", json_integer(s.mirror));
    json_object_set_new(stream, "swap", json_boolean(s.swap));
    return stream;
}

std::vector<const OverlayInfo *> on_stream(const std::vector<OverlayInfo> &overlays, int id) {
    std::vector<const OverlayInfo *> out;
    for (const OverlayInfo &o : overlays) {
        if (o.stream_id == id)
            out.push_back(&o);
    }
    return out;
}

// A pushed frame: the length of its header (4 bytes, little-endian), the header (JSON: the
// stream, the frame's number and size and the stream's overlays), then the JPEG file.
std::string frame_message(const std::string &header, const std::string &jpeg) {
    std::string message;
    const auto n = static_cast<uint32_t>(header.size());
    const unsigned char length[4] = {
        static_cast<unsigned char>(n & 0xff), static_cast<unsigned char>((n >> 8) & 0xff),
        static_cast<unsigned char>((n >> 16) & 0xff), static_cast<unsigned char>((n >> 24) & 0xff)};
    message.reserve(4 + header.size() + jpeg.size());
    message.append(reinterpret_cast<const char *>(length), 4);
    message += header;
    message += jpeg;
    return message;
}

using Clock = Sink::Clock;

// A stream's frame time.
Clock::duration frame_time(const StreamConfig &s) {
    return std::chrono::microseconds(1000000 / std::max(1, s.fps));
}

// The whole factor a stream's preview is shrunk by: at most 960 pixels on its longer side.
int preview_scale(const Frame &frame) {
    const int side = std::max(cairo_image_surface_get_width(frame.surface.get()),
                              cairo_image_surface_get_height(frame.surface.get()));
    return std::max(1, (side + 959) / 960);
}

// `frame` shrunk by `scale` (2 to 16): each pixel the average of a `scale` x `scale` block (a
// last column or row that makes no whole block is left out). The four channels are summed two
// at a time in the 16-bit halves of a word (at most 16 x 16 x 255 fits).
SurfacePtr shrink(cairo_surface_t *frame, int scale) {
    const int width = cairo_image_surface_get_width(frame) / scale;
    const int height = cairo_image_surface_get_height(frame) / scale;
    if (scale < 2 || scale > 16 || width < 1 || height < 1)
        return SurfacePtr();
    SurfacePtr out(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    const unsigned char *from = cairo_image_surface_get_data(frame);
    unsigned char *to = cairo_image_surface_get_data(out.get());
    if (!from || !to)
        return SurfacePtr();
    const auto from_stride = static_cast<size_t>(cairo_image_surface_get_stride(frame));
    const auto to_stride = static_cast<size_t>(cairo_image_surface_get_stride(out.get()));
    const auto area = static_cast<uint32_t>(scale * scale);
    const uint64_t inverse = ((uint64_t{1} << 32) + area - 1) / area;
    const auto w = static_cast<size_t>(width);
    std::vector<uint32_t> low(w), high(w); // channels 0 and 2, 1 and 3 of each block
    for (int y = 0; y < height; ++y) {
        std::fill(low.begin(), low.end(), 0u);
        std::fill(high.begin(), high.end(), 0u);
        for (int dy = 0; dy < scale; ++dy) {
            const auto *row = reinterpret_cast<const uint32_t *>(
                from + (static_cast<size_t>(y) * static_cast<size_t>(scale) + dy) * from_stride);
            for (size_t x = 0; x < w; ++x) {
                const uint32_t *p = row + x * static_cast<size_t>(scale);
                uint32_t l = 0, h = 0;
                for (int dx = 0; dx < scale; ++dx) {
                    l += p[dx] & 0x00FF00FFu;
                    h += (p[dx] >> 8) & 0x00FF00FFu;
                }
                low[x] += l;
                high[x] += h;
            }
        }
        auto *row = reinterpret_cast<uint32_t *>(to + static_cast<size_t>(y) * to_stride);
        // Rounded division by the area as a multiplication (a division each would cost more
        // than the rest together).
        const auto mean = [&](uint32_t sum) {
            return static_cast<uint32_t>(((sum + area / 2) * inverse) >> 32);
        };
        for (size_t x = 0; x < w; ++x) {
            row[x] = mean(low[x] & 0xFFFFu) | (mean(high[x] & 0xFFFFu) << 8) |
                     (mean(low[x] >> 16) << 16) | (mean(high[x] >> 16) << 24);
        }
    }
    cairo_surface_mark_dirty(out.get());
    return out;
}

} // namespace

struct HttpView::Impl {
    Impl(const FrameSource &f, const Limits &l) : frames(f), camera(f.camera()), limits(l) {}
    const FrameSource &frames;
    const VirtualCamera &camera;
    const Limits limits;

    // Set by start(), read by the server thread.
    std::string host;
    int wanted_port = 0;
    bool check_host = true;
    MainContextPtr context;
    MainLoopPtr loop;
    std::thread thread;

    // Start-up handshake.
    std::mutex mutex;
    std::condition_variable ready_changed;
    bool ready = false;
    ErrorPtr start_error;
    int port = 0;

    // Server thread only.
    SoupServer *server = nullptr; // while run() runs
    // The listening socket, and this side's own accepting: the connections, their number and
    // their times are the view's to bound.
    ObjectPtr<GSocket> listener;
    SourcePtr accepting;         // while it waits for connections
    SourcePtr accept_retry;      // while it cannot accept, until it tries again
    bool accept_failing = false; // said so, and not yet accepted one since
    bool at_cap = false;         // said so, and not yet below the cap since
    // Each open connection for as long as its socket lives (a weak reference on it: its
    // descriptor closes with it). A request finds its connection by the remote address given
    // to the server with it, which carries the connection's number.
    enum class Phase {
        Request,   // until a request has arrived whole (or the next one, kept alive)
        Answer,    // until the answer is taken
        WebSocket, // no time of its own: a viewer may watch as long as it likes
        Closing,   // cut off: the server sees it end
    };
    struct Connection {
        Impl *impl = nullptr;
        uint64_t id = 0;
        GSocket *socket = nullptr; // not a reference
        Phase phase = Phase::Request;
        gint64 deadline = 0; // g_get_monotonic_time(); 0 for none
        SourcePtr timer;     // set for when the deadline was; looks again then
    };
    std::map<uint64_t, std::unique_ptr<Connection>> connections;
    uint64_t next_connection = 1;

    struct Tracked {
        uint64_t fingerprint = 0;
        uint64_t generation = 0;
    };
    std::map<int, Tracked> tracked;

    using Variant = std::pair<int, bool>; // a stream's frame: the stream, and whether in full
    // --- the pushed view (/live): clients on the server thread, frames made on the pusher
    // sink's; both under `push_mutex` ---
    struct LiveClient {
        Impl *impl = nullptr;
        uint64_t id = 0;
        ObjectPtr<SoupWebsocketConnection> connection; // server thread only
        gulong message_handler = 0, closed_handler = 0;
        int in_flight = 0;            // messages sent and not yet acknowledged
        int only = -1;                // the one stream it watches (zoomed in), -1 for all
        std::map<int, uint64_t> sent; // stream -> the Encoded::serial it was sent last
        std::string listing;          // the listing it was sent last
        ~LiveClient() {
            if (message_handler)
                g_signal_handler_disconnect(connection.get(), message_handler);
            if (closed_handler)
                g_signal_handler_disconnect(connection.get(), closed_handler);
        }
        // Previews of every stream, or the one it is zoomed in on in full.
        bool wants(const Variant &v) const {
            return only < 0 ? !v.second : only == v.first && v.second;
        }
    };
    std::mutex push_mutex;
    std::map<uint64_t, std::unique_ptr<LiveClient>> clients;
    uint64_t next_client = 1;
    // The newest frame message of each stream, in full (for a client zoomed in on it) and as
    // a preview (for one that shows every stream), each made only while someone wants it.
    struct Encoded {
        uint64_t number = 0;  // Frame::number
        std::string overlays; // the header's overlays, as sent
        uint64_t serial = 0;  // counts every message made, so that a client can tell them apart
        std::string message;
    };
    uint64_t encodings = 0; // the last Encoded::serial
    std::map<Variant, Encoded> encoded;
    std::string listing; // the newest listing of the streams
    // Composes and encodes the frames, a round a tick, paced by the fastest watched stream's
    // frame time; idle while no viewer has room for a frame, woken by the viewers. From
    // start() to stop().
    std::unique_ptr<Sink> pusher;
    // The pusher's own: its period, and when each stream's next frame may go out.
    Clock::duration pace = std::chrono::seconds(1);
    std::map<int, Clock::time_point> due;

    void run();
    bool listen(int &chosen, GError **error);
    static void socket_gone(gpointer data, GObject *gone);
    void start_accepting();
    gboolean accept_pending();
    void admit(GSocket *socket);
    void refuse_busy(GSocket *socket);
    Connection *connection_of(SoupServerMessage *msg);
    // Enters `phase`, which must end within `ms` (Request, Answer) or has no time.
    void set_deadline(Connection &c, Phase phase, int ms);
    void arm(Connection &c, gint64 ms); // looks at the deadline in `ms`
    void expire(Connection &c);
    // Answers a WebSocket handshake on /live; false when the request is none.
    bool upgrade_live(SoupServerMessage *msg);
    void handle(SoupServerMessage *msg, const char *path);
    bool allowed(SoupServerMessage *msg);
    std::string streams_json();
    void open_live(SoupServerMessage *msg, SoupWebsocketConnection *connection);
    void on_live_message(LiveClient &client, GBytes *message);
    // One round of the pusher: what is due to those with room for it, made.
    Sink::Outcome push_round();
    // Sends what is due to every client with room for it; server thread, `push_mutex` held.
    void deliver_locked();
    // Runs deliver_locked() on the server thread.
    void schedule_delivery();
};

// How many pushed messages a client may have unacknowledged: a client that reads slowly (or
// not at all) is sent nothing more until it catches up, and then only the newest frame.
constexpr int kWindow = 2;
constexpr int kJpegQuality = 90;
// How long the view waits before it tries to accept again after it could not.
constexpr int kAcceptRetryMs = 100;
// The connection's number on the remote address the server has with it.
constexpr char kConnectionKey[] = "tessra-connection";

bool HttpView::Impl::allowed(SoupServerMessage *msg) {
    if (!check_host)
        return true;
    SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
    const char *header = soup_message_headers_get_one(headers, "Host");
    const std::string name = header ? host_of(header) : "localhost";
    if (g_ascii_strcasecmp(name.c_str(), "localhost") != 0 && !is_loopback_address(name))
        return false;
    // A page elsewhere may open a WebSocket to a loopback address: its Origin tells.
    if (const char *origin = soup_message_headers_get_one(headers, "Origin")) {
        GUri *parsed = g_uri_parse(origin, G_URI_FLAGS_NONE, nullptr);
        const char *origin_host = parsed ? g_uri_get_host(parsed) : nullptr;
        const bool loopback = origin_host && (g_ascii_strcasecmp(origin_host, "localhost") == 0 ||
                                              is_loopback_address(origin_host));
        if (parsed)
            g_uri_unref(parsed);
        if (!loopback)
            return false;
    }
    return true;
}

void HttpView::Impl::run() {
    g_main_context_push_thread_default(context.get());
    ObjectPtr<SoupServer> owned(static_cast<SoupServer *>(
        g_object_new(SOUP_TYPE_SERVER, "server-header", "tessra-virtcam ", nullptr)));
    server = owned.get();
    // /live's handshake is handled in handle(), so that each connection gets its message bound;
    // no extension is negotiated (JPEG frames do not deflate).
    soup_server_add_handler(
        server, nullptr,
        [](SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer data) {
            auto *impl = static_cast<Impl *>(data);
            impl->handle(msg, path);
            // The client's time to take its answer starts once there is one (a frame takes a
            // while to encode).
            if (Connection *c = impl->connection_of(msg); c && c->phase == Phase::Answer)
                impl->set_deadline(*c, Phase::Answer, impl->limits.answer_ms);
        },
        this, nullptr);
    // The times of each connection, as its requests come and go.
    g_signal_connect(
        server, "request-started",
        G_CALLBACK(+[](SoupServer *, SoupServerMessage *msg, gpointer data) {
            // The view takes no body: nothing of one is kept while it arrives.
            soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
            // Each byte of the answer taken gives the client its time again.
            const auto taken = +[](SoupServerMessage *m, gpointer d) {
                auto *impl = static_cast<Impl *>(d);
                if (Connection *c = impl->connection_of(m); c && c->phase == Phase::Answer)
                    impl->set_deadline(*c, Phase::Answer, impl->limits.answer_ms);
            };
            g_signal_connect(msg, "wrote-headers", G_CALLBACK(taken), data);
            g_signal_connect(
                msg, "wrote-body-data", G_CALLBACK(+[](SoupServerMessage *m, guint, gpointer d) {
                    auto *impl = static_cast<Impl *>(d);
                    if (Connection *c = impl->connection_of(m); c && c->phase == Phase::Answer)
                        impl->set_deadline(*c, Phase::Answer, impl->limits.answer_ms);
                }),
                data);
        }),
        this);
    g_signal_connect(server, "request-read",
                     G_CALLBACK(+[](SoupServer *, SoupServerMessage *msg, gpointer data) {
                         auto *impl = static_cast<Impl *>(data);
                         if (Connection *c = impl->connection_of(msg);
                             c && c->phase == Phase::Request)
                             impl->set_deadline(*c, Phase::Answer, impl->limits.answer_ms);
                     }),
                     this);
    // Answered: a connection kept alive waits for its next request as for its first.
    const auto answered = +[](SoupServer *, SoupServerMessage *msg, gpointer data) {
        auto *impl = static_cast<Impl *>(data);
        if (Connection *c = impl->connection_of(msg); c && c->phase == Phase::Answer)
            impl->set_deadline(*c, Phase::Request, impl->limits.request_ms);
    };
    g_signal_connect(server, "request-finished", G_CALLBACK(answered), this);
    g_signal_connect(server, "request-aborted", G_CALLBACK(answered), this);

    ErrorPtr err;
    int chosen = 0;
    const bool ok = listen(chosen, out(err));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ready = true;
        port = ok ? chosen : 0;
        if (!ok)
            start_error.reset(g_error_copy(err.get()));
    }
    ready_changed.notify_all();
    if (ok)
        g_main_loop_run(loop.get());
    accepting.reset();
    accept_retry.reset();
    if (listener)
        g_socket_close(listener.get(), nullptr);
    listener.reset();
    // The clients' connections go with the server (the pusher has ended: nothing more comes).
    std::map<uint64_t, std::unique_ptr<LiveClient>> closing;
    {
        std::lock_guard<std::mutex> lock(push_mutex);
        closing.swap(clients);
    }
    for (auto &[id, client] : closing) {
        if (soup_websocket_connection_get_state(client->connection.get()) ==
            SOUP_WEBSOCKET_STATE_OPEN)
            soup_websocket_connection_close(client->connection.get(),
                                            SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "The live view stops");
    }
    closing.clear();
    soup_server_disconnect(server);
    server = nullptr;
    owned.reset();
    // What the server still had queued (closing connections) runs here, on its own context.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    // What still closes goes with the context, no longer counted.
    for (auto &[id, c] : connections)
        g_object_weak_unref(G_OBJECT(c->socket), socket_gone, c.get());
    connections.clear();
    accept_failing = false;
    at_cap = false;
    g_main_context_pop_thread_default(context.get());
}

bool HttpView::Impl::listen(int &chosen, GError **error) {
    ObjectPtr<GSocketAddress> address(
        g_inet_socket_address_new_from_string(host.c_str(), static_cast<guint>(wanted_port)));
    if (!address) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Bad address %s", host.c_str());
        return false;
    }
    ObjectPtr<GSocket> socket(g_socket_new(g_socket_address_get_family(address.get()),
                                           G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, error));
    if (!socket)
        return false;
    g_socket_set_blocking(socket.get(), FALSE);
    if (!g_socket_bind(socket.get(), address.get(), TRUE, error) ||
        !g_socket_listen(socket.get(), error))
        return false;
    ObjectPtr<GSocketAddress> local(g_socket_get_local_address(socket.get(), error));
    if (!local)
        return false;
    chosen = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local.get()));
    listener = std::move(socket);
    start_accepting();
    return true;
}

void HttpView::Impl::start_accepting() {
    accepting.reset(g_socket_create_source(listener.get(), G_IO_IN, nullptr));
    g_source_set_callback(accepting.get(),
                          G_SOURCE_FUNC(+[](GSocket *, GIOCondition, gpointer data) {
                              return static_cast<Impl *>(data)->accept_pending();
                          }),
                          this, nullptr);
    g_source_attach(accepting.get(), context.get());
}

gboolean HttpView::Impl::accept_pending() {
    for (int i = 0; i < 16; ++i) { // then the other sources have their turn
        ErrorPtr err;
        GSocket *socket = g_socket_accept(listener.get(), nullptr, out(err));
        if (!socket) {
            if (g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
                return G_SOURCE_CONTINUE;
            // Descriptors used up, most likely: the connection waits in the backlog, and
            // would be there again at once. Once a while, until it can be taken.
            if (!accept_failing) {
                g_printerr("tessra-virtcam: the live view accepts no connection for now (%s); "
                           "it tries again every %d ms\n",
                           error_text(err), kAcceptRetryMs);
                accept_failing = true;
            }
            accept_retry.reset(g_timeout_source_new(kAcceptRetryMs));
            g_source_set_callback(
                accept_retry.get(),
                [](gpointer data) {
                    auto *impl = static_cast<Impl *>(data);
                    impl->accept_retry.reset();
                    impl->start_accepting();
                    return G_SOURCE_REMOVE;
                },
                this, nullptr);
            g_source_attach(accept_retry.get(), context.get());
            accepting.reset();
            return G_SOURCE_REMOVE;
        }
        if (accept_failing) {
            g_printerr("tessra-virtcam: the live view accepts connections again\n");
            accept_failing = false;
        }
        admit(socket);
        g_object_unref(socket);
    }
    return G_SOURCE_CONTINUE;
}

void HttpView::Impl::admit(GSocket *socket) {
    if (connections.size() >= static_cast<size_t>(std::max(0, limits.connections))) {
        refuse_busy(socket);
        return;
    }
    at_cap = false;
    ObjectPtr<GSocketAddress> local(g_socket_get_local_address(socket, nullptr));
    ObjectPtr<GSocketAddress> remote(g_socket_get_remote_address(socket, nullptr));
    if (!local || !remote)
        return; // gone already
    auto c = std::make_unique<Connection>();
    c->impl = this;
    c->id = next_connection++;
    c->socket = socket;
    g_object_weak_ref(G_OBJECT(socket), socket_gone, c.get());
    // A copy of the number: the address may outlive the connection.
    g_object_set_data_full(G_OBJECT(remote.get()), kConnectionKey, g_memdup2(&c->id, sizeof c->id),
                           g_free);
    set_deadline(*c, Phase::Request, limits.request_ms);
    connections[c->id] = std::move(c);
    ObjectPtr<GSocketConnection> stream(g_socket_connection_factory_create_connection(socket));
    soup_server_accept_iostream(server, G_IO_STREAM(stream.get()), local.get(), remote.get(),
                                nullptr);
}

void HttpView::Impl::refuse_busy(GSocket *socket) {
    if (!at_cap) {
        g_printerr("tessra-virtcam: the live view has %d connections open, as many as it "
                   "keeps; it answers more with 503 until one closes\n",
                   limits.connections);
        at_cap = true;
    }
    // What has come of the request is read first: a socket closed on unread bytes is reset,
    // and the client might lose the answer with it.
    char ignored[4096];
    for (int i = 0; i < 16 && g_socket_receive_with_blocking(socket, ignored, sizeof ignored, FALSE,
                                                             nullptr, nullptr) > 0;
         ++i) {
    }
    const std::string body = "The live view has " + std::to_string(limits.connections) +
                             " connections open, as many as it keeps: try again once one has "
                             "closed\n";
    const std::string answer = "HTTP/1.1 503 Service Unavailable\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) +
                               "\r\n"
                               "Cache-Control: no-store\r\n"
                               "Retry-After: 1\r\n"
                               "Connection: close\r\n\r\n" +
                               body;
    // A fresh socket's buffer takes it whole; what it does not take is lost with it.
    g_socket_send_with_blocking(socket, answer.data(), answer.size(), FALSE, nullptr, nullptr);
    g_socket_shutdown(socket, FALSE, TRUE, nullptr);
    g_socket_close(socket, nullptr);
}

void HttpView::Impl::socket_gone(gpointer data, GObject *) {
    auto *c = static_cast<Connection *>(data);
    c->impl->connections.erase(c->id);
}

HttpView::Impl::Connection *HttpView::Impl::connection_of(SoupServerMessage *msg) {
    GSocketAddress *remote = soup_server_message_get_remote_address(msg);
    const auto *id =
        remote ? static_cast<const uint64_t *>(g_object_get_data(G_OBJECT(remote), kConnectionKey))
               : nullptr;
    auto it = id ? connections.find(*id) : connections.end();
    return it == connections.end() ? nullptr : it->second.get();
}

void HttpView::Impl::set_deadline(Connection &c, Phase phase, int ms) {
    c.phase = phase;
    const bool timed = phase == Phase::Request || phase == Phase::Answer;
    c.deadline = timed ? g_get_monotonic_time() + static_cast<gint64>(std::max(0, ms)) * 1000 : 0;
    // A timer already set for no later looks again when it fires.
    if (timed && !(c.timer && g_source_get_ready_time(c.timer.get()) <= c.deadline))
        arm(c, std::max(0, ms));
}

void HttpView::Impl::arm(Connection &c, gint64 ms) {
    c.timer.reset(g_timeout_source_new(static_cast<guint>(ms)));
    g_source_set_callback(
        c.timer.get(),
        [](gpointer data) {
            auto *connection = static_cast<Connection *>(data);
            connection->impl->expire(*connection);
            return G_SOURCE_REMOVE;
        },
        &c, nullptr);
    g_source_attach(c.timer.get(), context.get());
}

void HttpView::Impl::expire(Connection &c) {
    const gint64 now = g_get_monotonic_time();
    if (c.deadline == 0) {
        c.timer.reset();
    } else if (now < c.deadline) { // given more time since
        arm(c, (c.deadline - now + 999) / 1000);
    } else {
        // Cut off: the server reads the end of it, and lets the connection go.
        c.phase = Phase::Closing;
        c.deadline = 0;
        c.timer.reset();
        g_socket_shutdown(c.socket, TRUE, TRUE, nullptr);
    }
}

bool HttpView::Impl::upgrade_live(SoupServerMessage *msg) {
    // As the server's own WebSocket handlers do it, with the connection's message bound.
    GPtrArray *no_extensions = g_ptr_array_new();
    const bool ok =
        soup_websocket_server_check_handshake(msg, nullptr, nullptr, no_extensions, nullptr) &&
        soup_websocket_server_process_handshake(msg, nullptr, nullptr, no_extensions, nullptr);
    g_ptr_array_unref(no_extensions);
    if (!ok)
        return false;
    g_signal_connect(
        msg, "wrote-informational", G_CALLBACK(+[](SoupServerMessage *m, gpointer data) {
            if (soup_server_message_get_status(m) != SOUP_STATUS_SWITCHING_PROTOCOLS)
                return;
            auto *impl = static_cast<Impl *>(data);
            ObjectPtr<SoupServerMessage> keep(static_cast<SoupServerMessage *>(g_object_ref(m)));
            if (Connection *c = impl->connection_of(m))
                impl->set_deadline(*c, Phase::WebSocket, 0);
            ObjectPtr<GIOStream> stream(soup_server_message_steal_connection(m));
            SoupMessageHeaders *request = soup_server_message_get_request_headers(m);
            SoupMessageHeaders *response = soup_server_message_get_response_headers(m);
            ObjectPtr<SoupWebsocketConnection> connection(soup_websocket_connection_new(
                stream.get(), soup_server_message_get_uri(m), SOUP_WEBSOCKET_CONNECTION_SERVER,
                soup_message_headers_get_one(request, "Origin"),
                soup_message_headers_get_one(response, "Sec-WebSocket-Protocol"),
                g_list_prepend(nullptr, message_bound_new(impl->limits.client_message))));
            impl->open_live(m, connection.get());
        }),
        this);
    return true;
}

void HttpView::Impl::open_live(SoupServerMessage *msg, SoupWebsocketConnection *connection) {
    if (!allowed(msg)) {
        soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION,
                                        "This live view answers loopback names only");
        return;
    }
    // A client says little: "ack" and which stream it watches.
    g_object_set(connection, "max-incoming-payload-size", static_cast<guint64>(1024), nullptr);
    auto client = std::make_unique<LiveClient>();
    client->impl = this;
    client->connection.reset(static_cast<SoupWebsocketConnection *>(g_object_ref(connection)));
    LiveClient *c = client.get();
    client->message_handler = g_signal_connect(
        connection, "message",
        G_CALLBACK(+[](SoupWebsocketConnection *, gint, GBytes *message, gpointer data) {
            auto *lc = static_cast<LiveClient *>(data);
            lc->impl->on_live_message(*lc, message);
        }),
        c);
    client->closed_handler = g_signal_connect(
        connection, "closed", G_CALLBACK(+[](SoupWebsocketConnection *, gpointer data) {
            auto *lc = static_cast<LiveClient *>(data);
            Impl *impl = lc->impl;
            std::unique_ptr<LiveClient> gone;
            {
                std::lock_guard<std::mutex> lock(impl->push_mutex);
                auto it = impl->clients.find(lc->id);
                if (it != impl->clients.end()) {
                    gone = std::move(it->second);
                    impl->clients.erase(it);
                }
            }
            // `gone` disconnects this handler and drops the connection: its socket closes.
            // The pusher lets go of its frames once nobody looks.
            impl->pusher->wake();
        }),
        c);
    {
        std::lock_guard<std::mutex> lock(push_mutex);
        client->id = next_client++;
        clients[client->id] = std::move(client);
        deliver_locked(); // the listing, and frames already made
    }
    pusher->wake();
}

void HttpView::Impl::on_live_message(LiveClient &client, GBytes *message) {
    gsize size = 0;
    const auto *data = static_cast<const char *>(g_bytes_get_data(message, &size));
    JsonPtr json(json_loadb(data ? data : "", size, 0, nullptr));
    if (!json_is_object(json.get()))
        return; // not ours: left unanswered
    std::lock_guard<std::mutex> lock(push_mutex);
    if (json_is_true(json_object_get(json.get(), "ack")) && client.in_flight > 0)
        --client.in_flight;
    if (const json_t *only = json_object_get(json.get(), "only")) {
        const int before = client.only;
        client.only = json_is_integer(only) && json_integer_value(only) >= 0 &&
                              json_integer_value(only) <= INT_MAX
                          ? static_cast<int>(json_integer_value(only))
                          : -1;
        if (client.only != before)
            client.sent.clear(); // what it comes back to is sent again
    }
    deliver_locked();
    pusher->wake();
}

void HttpView::Impl::deliver_locked() {
    for (auto &[id, c] : clients) {
        if (soup_websocket_connection_get_state(c->connection.get()) != SOUP_WEBSOCKET_STATE_OPEN)
            continue;
        if (c->in_flight < kWindow && !listing.empty() && c->listing != listing) {
            soup_websocket_connection_send_text(c->connection.get(), listing.c_str());
            c->listing = listing;
            ++c->in_flight;
        }
        for (const auto &[variant, frame] : encoded) {
            if (c->in_flight >= kWindow)
                break;
            auto sent = c->sent.find(variant.first);
            if (!c->wants(variant) || (sent != c->sent.end() && sent->second == frame.serial))
                continue;
            soup_websocket_connection_send_binary(c->connection.get(), frame.message.data(),
                                                  frame.message.size());
            c->sent[variant.first] = frame.serial;
            ++c->in_flight;
        }
    }
}

void HttpView::Impl::schedule_delivery() {
    // Always through the loop, never at once: the caller holds `push_mutex`, and the clients'
    // connections are the server thread's.
    GSource *idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) {
            auto *impl = static_cast<Impl *>(data);
            std::lock_guard<std::mutex> lock(impl->push_mutex);
            impl->deliver_locked();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(idle, context.get());
    g_source_unref(idle); // the context keeps it until it has run
}

Sink::Outcome HttpView::Impl::push_round() {
    // What someone with room for a frame wants: previews of every stream (-1), or one stream
    // in full; and what everyone watches, which paces the rounds.
    std::map<int, bool> wanted, watched;
    {
        std::lock_guard<std::mutex> lock(push_mutex);
        if (clients.empty()) {
            // Nobody looks: nothing is composed or encoded.
            encoded.clear();
            listing.clear();
            due.clear();
            return Sink::Outcome::idle();
        }
        for (const auto &[id, c] : clients) {
            watched[c->only] = true;
            if (c->in_flight < kWindow)
                wanted[c->only] = true;
        }
    }
    // Nothing is made until a viewer acknowledges (and wakes the pusher).
    if (wanted.empty())
        return Sink::Outcome::idle();

    const std::vector<StreamConfig> streams = camera.streams();
    const std::vector<OverlayInfo> overlays = camera.overlays(-1, false);
    JsonPtr list(json_array());
    for (const StreamConfig &s : streams) {
        json_t *stream = stream_json(s);
        json_object_set_new(stream, "overlays", overlays_json(on_stream(overlays, s.id)));
        json_array_append_new(list.get(), stream);
    }
    JsonPtr root(json_object());
    json_object_set_new(root.get(), "streams", list.release());
    const std::string new_listing = dump(root.get());

    const Clock::time_point now = Clock::now();
    // A stream whose frame is due before the middle of the next round goes now: the rounds
    // come at the fastest stream's frame times, near (not on) a slower one's.
    const Clock::time_point by = now + pace / 2;
    // With nothing watched, the listing is looked at once a second.
    Clock::duration fastest = std::chrono::seconds(1);
    bool dropped = false;
    std::map<Variant, Encoded> made;
    std::map<int, bool> present;
    for (const StreamConfig &s : streams) {
        present[s.id] = true;
        const Clock::duration period = frame_time(s);
        if (watched.count(-1) || watched.count(s.id))
            fastest = std::min(fastest, period);
        const bool preview = wanted.count(-1) > 0, full = wanted.count(s.id) > 0;
        if (!preview && !full)
            continue; // nobody with room for it: looked at again once someone has
        auto it = due.find(s.id);
        if (it != due.end() && it->second > by)
            continue;
        // Its frame period starts now (or goes on from the last one, if that just ended).
        const Clock::time_point next =
            it != due.end() && now - it->second < period ? it->second + period : now + period;
        due[s.id] = next;
        FramePtr frame = frames.frame(s.id);
        if (!frame)
            continue;
        // The overlays' state as listed before the frame was taken: when it changed in
        // between, the same picture goes out again with the newer state at the next look.
        const JsonPtr listed(overlays_json(on_stream(overlays, s.id)));
        const std::string overlays_text = dump(listed.get());
        for (const Variant &variant : {Variant(s.id, false), Variant(s.id, true)}) {
            if (!(variant.second ? full : preview))
                continue;
            {
                std::lock_guard<std::mutex> relock(push_mutex);
                auto e = encoded.find(variant);
                if (e != encoded.end() && e->second.number == frame->number &&
                    e->second.overlays == overlays_text)
                    continue;
            }
            const int scale = variant.second ? 1 : preview_scale(*frame);
            SurfacePtr shrunk;
            if (scale > 1)
                shrunk = shrink(frame->surface.get(), scale);
            std::string jpeg;
            if (!encode_jpeg(shrunk ? shrunk.get() : frame->surface.get(), kJpegQuality, jpeg)) {
                dropped = true;
                continue;
            }
            JsonPtr header(json_object());
            json_object_set_new(header.get(), "stream", json_integer(s.id));
            json_object_set_new(header.get(), "number",
                                json_integer(static_cast<json_int_t>(frame->number)));
            json_object_set_new(header.get(), "width",
                                json_integer(cairo_image_surface_get_width(frame->surface.get())));
            json_object_set_new(header.get(), "height",
                                json_integer(cairo_image_surface_get_height(frame->surface.get())));
            json_object_set_new(header.get(), "scale", json_integer(scale));
            json_object_set_new(header.get(), "overlays", overlays_json(on_stream(overlays, s.id)));
            made[variant] = {frame->number, overlays_text, 0,
                             frame_message(dump(header.get()), jpeg)};
        }
    }
    for (auto it = due.begin(); it != due.end();)
        it = present.count(it->first) ? std::next(it) : due.erase(it);

    {
        std::lock_guard<std::mutex> lock(push_mutex);
        bool changed = new_listing != listing;
        listing = new_listing;
        for (auto &[variant, entry] : made) {
            entry.serial = ++encodings;
            encoded[variant] = std::move(entry);
            changed = true;
        }
        for (auto it = encoded.begin(); it != encoded.end();)
            it = present.count(it->first.first) ? std::next(it) : encoded.erase(it);
        if (changed)
            schedule_delivery();
    }
    if (fastest != pace) {
        pace = fastest;
        pusher->set_period(pace);
    }
    return !dropped;
}

std::string HttpView::Impl::streams_json() {
    const std::vector<StreamConfig> streams = camera.streams();
    const std::vector<OverlayInfo> overlays = camera.overlays(-1, false);
    JsonPtr list(json_array());
    std::map<int, Tracked> seen;
    for (const StreamConfig &s : streams) {
        const std::vector<const OverlayInfo *> these = on_stream(overlays, s.id);
        Tracked t = tracked.count(s.id) ? tracked[s.id] : Tracked();
        // A stream over footage changes with every scene frame too.
        const uint64_t print = fingerprint(s, these) ^ camera.scene_frame(s.id);
        if (t.generation == 0 || print != t.fingerprint) {
            t.fingerprint = print;
            ++t.generation;
        }
        seen[s.id] = t;

        json_t *stream = stream_json(s);
        json_array_append_new(list.get(), stream);
        json_object_set_new(stream, "generation",
                            json_integer(static_cast<json_int_t>(t.generation)));
        const std::string image =
            "/stream/" + std::to_string(s.id) + ".png?generation=" + std::to_string(t.generation);
        json_object_set_new(stream, "image", json_string(image.c_str()));
        json_object_set_new(stream, "overlays", overlays_json(these));
    }
    tracked = std::move(seen);
    JsonPtr root(json_object());
    json_object_set_new(root.get(), "streams", list.release());
    return dump(root.get());
}

void HttpView::Impl::handle(SoupServerMessage *msg, const char *path) {
    const std::string p = path ? path : "";
    // The handshake is answered whatever the Host and Origin: a page elsewhere is told so on
    // the WebSocket (open_live).
    if (p == "/live" && upgrade_live(msg))
        return;
    // Every plain request gets a connection of its own: the server here does not notice a
    // client closing a kept-alive connection between requests, and would hold its socket for
    // good (a script fetching frame after frame with curl would pile them up). The page's own
    // frames come over its one WebSocket.
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                 "close");
    if (!allowed(msg)) {
        respond_text(msg, SOUP_STATUS_FORBIDDEN, "This live view answers loopback names only");
        return;
    }
    const char *method = soup_server_message_get_method(msg);
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                     "GET, HEAD");
        respond_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "GET or HEAD only");
        return;
    }
    if (p == "/" || p == "/index.html") {
        soup_message_headers_replace(soup_server_message_get_response_headers(msg),
                                     "Content-Security-Policy",
                                     "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                                     "img-src 'self' blob:; connect-src 'self'");
        respond(msg, SOUP_STATUS_OK, "text/html; charset=utf-8", kLiveViewHtml);
        return;
    }
    if (p == "/view.js") {
        respond(msg, SOUP_STATUS_OK, "text/javascript; charset=utf-8", kLiveViewScript);
        return;
    }
    if (p == "/style.css") {
        respond(msg, SOUP_STATUS_OK, "text/css; charset=utf-8", kLiveViewStyle);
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
    if (p == "/live") { // reached here only without the WebSocket handshake
        respond_text(msg, SOUP_STATUS_BAD_REQUEST, "/live is a WebSocket");
        return;
    }
    const std::string prefix = "/stream/", suffix = ".png";
    if (p.size() > prefix.size() + suffix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
        p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string id = p.substr(prefix.size(), p.size() - prefix.size() - suffix.size());
        gint64 stream = 0;
        FramePtr frame;
        if (g_ascii_string_to_signed(id.c_str(), 10, INT_MIN, INT_MAX, &stream, nullptr))
            frame = frames.frame(static_cast<int>(stream));
        if (!frame) {
            respond_text(msg, SOUP_STATUS_NOT_FOUND, "No stream " + id);
            return;
        }
        std::string png;
        if (cairo_surface_write_to_png_stream(frame->surface.get(), append_png, &png) !=
            CAIRO_STATUS_SUCCESS) {
            respond_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "Cannot encode the frame");
            return;
        }
        respond(msg, SOUP_STATUS_OK, "image/png", png);
        return;
    }
    respond_text(msg, SOUP_STATUS_NOT_FOUND, "Not found: " + p);
}

HttpView::HttpView(const FrameSource &frames) : HttpView(frames, Limits()) {}

HttpView::HttpView(const FrameSource &frames, const Limits &limits)
    : impl_(std::make_unique<Impl>(frames, limits)) {}

HttpView::~HttpView() {
    stop();
}

bool check_listen_address(const std::string &host, bool allow_remote, GError **error) {
    ObjectPtr<GInetAddress> address(g_inet_address_new_from_string(host.c_str()));
    if (!address) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Not a numeric address: \"%s\"",
                    host.c_str());
        return false;
    }
    if (!allow_remote && !g_inet_address_get_is_loopback(address.get())) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                    "%s is not a loopback address: the live view would be open to the network "
                    "(give --http-allow-remote to allow it)",
                    host.c_str());
        return false;
    }
    return true;
}

bool HttpView::start(const std::string &host, int port, bool allow_remote, GError **error) {
    Impl &d = *impl_;
    if (d.thread.joinable()) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "The live view runs already");
        return false;
    }
    if (!check_listen_address(host, allow_remote, error))
        return false;
    if (port < 0 || port > 65535) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "Bad port %d", port);
        return false;
    }
    d.host = host;
    d.wanted_port = port;
    d.check_host = is_loopback_address(host);
    d.context.reset(g_main_context_new());
    d.loop.reset(g_main_loop_new(d.context.get(), FALSE));
    // The pusher first, idle until a viewer comes: the server's callbacks wake it.
    d.pace = std::chrono::seconds(1);
    for (const StreamConfig &s : d.camera.streams())
        d.pace = std::min(d.pace, frame_time(s));
    Sink::Options pushing;
    pushing.name = "virtcam-live";
    pushing.period = d.pace;
    Sink::Callbacks round;
    round.render = [&d](uint64_t) { return d.push_round(); };
    d.pusher = std::make_unique<Sink>(pushing, round);
    if (!d.pusher->start(error)) {
        d.pusher.reset();
        d.loop.reset();
        d.context.reset();
        return false;
    }
    d.ready = false;
    d.start_error.reset();
    d.thread = std::thread([&d] { d.run(); });
    std::unique_lock<std::mutex> lock(d.mutex);
    d.ready_changed.wait(lock, [&] { return d.ready; });
    if (d.port > 0)
        return true;
    ErrorPtr failed = std::move(d.start_error);
    lock.unlock();
    d.thread.join();
    d.pusher.reset();
    d.loop.reset();
    d.context.reset();
    g_propagate_error(error, failed.release());
    return false;
}

void HttpView::stop() {
    Impl &d = *impl_;
    if (!d.thread.joinable())
        return;
    d.pusher->stop();
    // Quits from within the loop, so that a quit cannot come before the loop runs.
    SourcePtr quit(g_idle_source_new());
    g_source_set_callback(
        quit.get(),
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop *>(loop));
            return G_SOURCE_REMOVE;
        },
        d.loop.get(), nullptr);
    g_source_attach(quit.get(), d.context.get());
    d.thread.join();
    quit.reset();
    d.pusher.reset(); // once the server's callbacks, which wake it, have ended
    d.loop.reset();
    d.context.reset();
    {
        std::lock_guard<std::mutex> lock(d.push_mutex);
        d.encoded.clear();
        d.listing.clear();
    }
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
