// SPDX-License-Identifier: MIT
// The live view: a small HTTP server (libsoup) showing every stream's composed frame as it
// changes, with the stream's id, resolution and the overlays on it with their properties.
//
//   GET /                 the page (HTML), which keeps /live open
//   GET /view.js          its script
//   GET /style.css        its style (the three built in from tools/virtcam/daemon/page/)
//   /live                 a WebSocket: the camera sends the listing of the streams (text, the
//                         JSON of /streams.json without "generation" and "image") whenever it
//                         changes, and each stream's frame (binary: a 4-byte little-endian
//                         length, a JSON header {stream, number, width, height, scale,
//                         overlays}, a JPEG file) as it is composed, at most at the stream's
//                         frame rate; shrunk by "scale" to at most 960 pixels a side unless the
//                         client is zoomed in on that stream. The client answers {"ack": true}
//                         to each message and may send {"only": ID} (one stream in full) or
//                         {"only": null} (every stream); a client is sent at most two
//                         unacknowledged messages, then the newest frame once it has caught up.
//   GET /streams.json     the streams, each with a frame "generation" that changes whenever
//                         what the frame shows may have changed, and its overlays
//   GET /stream/<id>.png  the stream's frame, composed when asked for
//   GET /costs.json       what each live overlay costs (VirtualCamera::cost_figures_json)
//   GET /costs.js         the script that shows it beside each overlay
//
// The server runs on a thread of its own with its own GMainContext; the frames are composed
// and encoded on a second one (a Sink, paced by the fastest watched stream's frame time), only
// while a client with room for a frame is connected. Both read the camera only through its
// thread-safe public functions. It serves loopback addresses only unless told otherwise; on a
// loopback address it also answers only requests whose Host is a loopback address or
// "localhost" (and a WebSocket only from a page whose Origin is one), so that a web page
// elsewhere cannot read it under a name of its own.
//
// What a client can make it keep is bounded (HttpView::Limits): the connections open at once
// (past them a connection is answered 503 and closed), the time a request takes to arrive
// whole and a client to take its answer, and what a WebSocket message of a client holds in all
// its frames. When it cannot accept a connection (descriptors used up), it says so once and
// tries again every 100 ms until it can.
#pragma once

#include "frame_source.h"

#include <gio/gio.h>

#include <memory>
#include <string>

namespace tessra::virtcam {

// "HOST:PORT" or "[IPV6]:PORT": a numeric address (or "localhost", taken as 127.0.0.1) and a
// port from 0 to 65535 (0: any free one).
bool parse_http_address(const std::string &text, std::string &host, int &port, GError **error);

// Whether `host` is a numeric loopback address (127.0.0.0/8, ::1).
bool is_loopback_address(const std::string &host);
// Whether the live view may listen on `host`: a numeric address, and a loopback one unless
// `allow_remote`; else false with the reason (which begins with the host when it is not a
// loopback address). HttpView::start() checks it; the daemon, before anything starts.
bool check_listen_address(const std::string &host, bool allow_remote, GError **error);

class HttpView {
public:
    struct Limits {
        // Open connections at once, WebSockets included; one more is answered "503 Service
        // Unavailable" and closed at once, whatever it asked.
        int connections = 64;
        // A request's head and body must arrive within this of its connection being accepted
        // (or of the answer before it, on a kept-alive connection); otherwise the connection
        // is closed. Nothing in a request's body is kept.
        int request_ms = 10000;
        // A client that takes no byte of its answer for this long is cut off.
        int answer_ms = 10000;
        // A WebSocket message from a client, in all its frames together, in bytes; one
        // larger closes the connection (1009, "message too big").
        unsigned client_message = 1024;
    };

    explicit HttpView(const FrameSource &frames);
    HttpView(const FrameSource &frames, const Limits &limits);
    ~HttpView(); // stops
    HttpView(const HttpView &) = delete;
    HttpView &operator=(const HttpView &) = delete;

    // Listens on `host` (a numeric address) and `port` and serves until stop(). A host that
    // is not a loopback address is refused unless `allow_remote`.
    bool start(const std::string &host, int port, bool allow_remote, GError **error);
    // Closes the listening socket and every connection, and ends the threads. Idempotent.
    void stop();

    int port() const;        // the port listened on (the chosen one for port 0); 0 when stopped
    std::string url() const; // "http://127.0.0.1:8080/", "http://[::1]:8080/"

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tessra::virtcam
