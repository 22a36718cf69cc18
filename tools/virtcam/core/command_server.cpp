// SPDX-License-Identifier: MIT
// The command channel: one served end of a socket pair per GetCommandChannel call, on which
// NUL-terminated JSON requests are answered, each with one reply and, for getBuffer outside the
// "1.1" mode, one descriptor message ahead of it.
//
// The camera's thread never waits on a client: its end of every channel is non-blocking, and
// what the socket does not take at once waits in the channel's queue, sent as the socket takes
// it. A client that leaves more than kMaxQueuedBytes or kMaxQueuedDescriptors of its replies
// unread is cut off.
#include "camera_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace tessra::virtcam {

namespace {

using Impl = VirtualCamera::Impl;

// Input without a NUL beyond this is answered as malformed and dropped.
constexpr size_t kMaxRequest = 1 << 20;

// What a channel may hold unsent because its client does not read: past either, the channel is
// closed, with a line on stderr. (The library reads each reply before it sends its next
// request: one reply at a time.)
constexpr size_t kMaxQueuedBytes = 1 << 20;
constexpr size_t kMaxQueuedDescriptors = 64;

// Input read from one channel in one turn of the loop (of 4096 bytes each), so that a client
// that writes without a pause takes turns with the others.
constexpr int kReadsPerTurn = 16;

// What one request makes the camera do on its socket, decided under the lock and carried out
// after it.
struct Outgoing {
    bool close_before = false;
    UniqueFd descriptor;
    bool close_after = false;
    std::string bytes; // the reply with its NUL, or a scripted text
    size_t split_at = 0;
    int split_delay_ms = 0;
    size_t buffer_size = 0; // of the buffer handed out, for a short memfd
    // When the request was taken up (before the lock): the time of its cost figures.
    int64_t received_us = 0;
};

std::string dump(const json_t *value) {
    CharPtr text(json_dumps(value, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY));
    return text ? text.get() : "null";
}

// `members` is the reply's members as JSON text without the braces.
std::string envelope(const std::string &members, const json_t *context) {
    std::string text = "{" + members;
    if (context)
        text += ",\"context\":" + dump(context);
    text += "}";
    text.push_back('\0');
    return text;
}

std::string error_reply(int code, const std::string &message, const json_t *context) {
    JsonPtr error(json_pack("{s:i,s:s%}", "code", code, "message", message.data(), message.size()));
    return envelope("\"error\":" + dump(error.get()), context);
}

UniqueFd placeholder_fd() {
    return make_memfd("virtcam-placeholder", 0, nullptr);
}

bool get_int(const json_t *object, const char *key, json_int_t &value) {
    const json_t *member = json_object_get(object, key);
    if (!json_is_integer(member))
        return false;
    value = json_integer_value(member);
    return true;
}

// Reads a palette member ("<index>": {"a","r","g","b","pixelate"}) of a submission.
bool read_palette(const json_t *palette, size_t size, std::map<int, PaletteEntry> &entries,
                  std::string &message) {
    const char *key = nullptr;
    json_t *value = nullptr;
    json_object_foreach(const_cast<json_t *>(palette), key, value) {
        long long index = -1;
        if (!parse_int(key, index) || index < 0 || static_cast<size_t>(index) >= size) {
            message = std::string("Invalid palette index: ") + key;
            return false;
        }
        PaletteEntry entry;
        json_int_t channel[4];
        const char *names[4] = {"a", "r", "g", "b"};
        for (int i = 0; i < 4; ++i) {
            if (!json_is_object(value) || !get_int(value, names[i], channel[i]) || channel[i] < 0 ||
                channel[i] > 255) {
                message = std::string("Invalid palette entry: ") + key;
                return false;
            }
        }
        const json_t *pixelate = json_object_get(value, "pixelate");
        if (!json_is_boolean(pixelate)) {
            message = std::string("Invalid palette entry: ") + key;
            return false;
        }
        entry.a = static_cast<uint8_t>(channel[0]);
        entry.r = static_cast<uint8_t>(channel[1]);
        entry.g = static_cast<uint8_t>(channel[2]);
        entry.b = static_cast<uint8_t>(channel[3]);
        entry.pixelate = json_is_true(pixelate);
        entries[static_cast<int>(index)] = entry;
    }
    return true;
}

// The overlay named by "overlayId", if it is there for `client`: another client's overlay is
// answered as one that does not exist.
OverlayState *find_overlay(Impl &d, const json_t *params, const std::string &client,
                           std::string &error, int &code) {
    json_int_t id = 0;
    if (!get_int(params, "overlayId", id)) {
        code = kCodeBadParams;
        error = "Missing or invalid overlayId";
        return nullptr;
    }
    auto it = d.overlays.find(id < INT_MIN || id > INT_MAX ? -1 : static_cast<int>(id));
    if (it == d.overlays.end() || it->second->creator != client) {
        code = kCodeNoSuchOverlay;
        error = "No such overlay: " + std::to_string(id);
        return nullptr;
    }
    return it->second.get();
}

// The overlay a getBuffer or submitBuffer request names, and the request's "params"; null, with
// the error reply in `out`, when its params are missing or name no overlay of the client's.
OverlayState *requested_overlay(Impl &d, const json_t *request, const std::string &client,
                                const json_t *&params, Outgoing &out) {
    const json_t *context = json_object_get(request, "context");
    params = json_object_get(request, "params");
    if (!json_is_object(params)) {
        out.bytes = error_reply(kCodeBadParams, "Missing params", context);
        return nullptr;
    }
    std::string message;
    int code = 0;
    OverlayState *overlay = find_overlay(d, params, client, message, code);
    if (!overlay)
        out.bytes = error_reply(code, message, context);
    return overlay;
}

void get_buffer(Impl &d, const json_t *request, const std::string &client, bool descriptor_mode,
                Outgoing &out) {
    const json_t *context = json_object_get(request, "context");
    const json_t *params = nullptr;
    OverlayState *overlay = requested_overlay(d, request, client, params, out);
    if (!overlay) {
        // Outside the "1.1" mode a refusal has a descriptor ahead of it too, of an empty
        // memfd (made only then: most replies carry the buffer's).
        if (descriptor_mode)
            out.descriptor = placeholder_fd();
        return;
    }
    // The client may write that buffer now: an image of what it held takes its bytes first.
    const int index = overlay->ring.take_next();
    const int64_t handle = descriptor_mode ? index : overlay->ring.device_offset(index);
    if (descriptor_mode) {
        ErrorPtr err;
        UniqueFd fd = overlay->ring.dup_fd(index, tessra::out(err));
        if (!fd.valid()) {
            out.descriptor = placeholder_fd();
            out.bytes = error_reply(kCodeBadParams, error_text(err), context);
            return;
        }
        out.descriptor = std::move(fd);
    }
    overlay->handed_out[handle] = {index, !descriptor_mode};
    d.metrics.buffer_handed_out(overlay->id, handle, out.received_us);
    out.buffer_size = overlay->ring.buffer_size();
    std::string members = "\"data\":{\"buffer\":" + std::to_string(handle) + "}";
    if (json_object_get(params, "timestamp")) {
        // Under a scene: the presentation time of the frame the stream shows now.
        auto stream = d.streams.find(overlay->stream_id);
        std::shared_ptr<const SceneTimeline> scene =
            stream == d.streams.end() ? nullptr : d.stream_scene(stream->second);
        if (scene) {
            const int64_t t = kSceneTimeBaseUsec + scene->clock().pts_usec;
            members += ",\"timestamp\":{\"sec\":" + std::to_string(t / 1000000) +
                       ",\"usec\":" + std::to_string(t % 1000000) + "}";
        } else {
            members += ",\"timestamp\":{\"sec\":" + std::to_string(d.frame_sec) +
                       ",\"usec\":" + std::to_string(d.frame_usec) + "}";
            d.frame_usec += d.frame_step;
            d.frame_sec += d.frame_usec / 1000000;
            d.frame_usec %= 1000000;
        }
    }
    out.bytes = envelope(members, context);
}

void submit_buffer(Impl &d, const json_t *request, const std::string &text,
                   const std::string &client, Outgoing &out) {
    const json_t *context = json_object_get(request, "context");
    const json_t *params = nullptr;
    OverlayState *overlay = requested_overlay(d, request, client, params, out);
    if (!overlay)
        return;
    json_int_t handle = 0;
    if (!get_int(params, "buffer", handle)) {
        out.bytes = error_reply(kCodeBadParams, "Missing or invalid buffer", context);
        return;
    }
    auto given = overlay->handed_out.find(handle);
    if (given == overlay->handed_out.end()) {
        out.bytes = error_reply(kCodeUnknownBuffer,
                                "Buffer not handed out: " + std::to_string(handle), context);
        return;
    }
    Submission s;
    const json_t *timestamp = json_object_get(params, "timestamp");
    if (timestamp) {
        json_int_t sec = 0, usec = 0;
        if (!json_is_object(timestamp) || !get_int(timestamp, "sec", sec) ||
            !get_int(timestamp, "usec", usec)) {
            out.bytes = error_reply(kCodeBadParams, "Invalid timestamp", context);
            return;
        }
        s.has_timestamp = true;
        s.sec = sec;
        s.usec = usec;
    }
    const json_t *palette = json_object_get(params, "palette");
    if (palette) {
        if (!json_is_object(palette)) {
            out.bytes = error_reply(kCodeBadParams, "Invalid palette", context);
            return;
        }
        std::string message;
        if (!read_palette(palette, overlay->palette.size(), s.palette, message)) {
            out.bytes = error_reply(kCodeBadParams, message, context);
            return;
        }
    }
    ErrorPtr err;
    if (d.read_submissions && d.keep_submitted_pixels &&
        !overlay->ring.read(given->second.first, given->second.second, d.device, s.bytes,
                            tessra::out(err))) {
        out.bytes = error_reply(kCodeBadParams, error_text(err), context);
        return;
    }
    for (const auto &[index, entry] : s.palette)
        overlay->palette[static_cast<size_t>(index)] = entry;
    if (d.read_submissions && d.keep_submitted_pixels) {
        // The test bed's way: the overlay shows the copy the record keeps, whatever the
        // client writes into the buffer afterwards.
        overlay->image = d.next_image++;
        d.publish(*overlay, std::make_shared<const PixelSource>(s.bytes));
    } else if (d.read_submissions) {
        // Shown in place, as a camera shows it: nothing is copied now; the pixels are read
        // when someone looks, or before the buffer is handed out again.
        overlay->image = d.next_image++;
        d.publish(*overlay, overlay->ring.source(given->second.first, given->second.second,
                                                 d.device, overlay->id));
    }
    overlay->handed_out.erase(given);
    d.metrics.buffer_submitted(overlay->id, handle, s.palette.size(), out.received_us);
    s.overlay_id = overlay->id;
    s.object_path = overlay->path;
    s.stream_id = overlay->stream_id;
    s.buffer = handle;
    s.request = text;
    d.record_submission(std::move(s));
    out.bytes = envelope("\"data\":{}", context);
}

void dispatch(Impl &d, const json_t *request, const std::string &method, const std::string &text,
              const std::string &client, bool descriptor_mode, Outgoing &out) {
    if (!json_is_object(request)) {
        out.bytes = error_reply(kCodeMalformed, "Malformed request", nullptr);
        return;
    }
    const json_t *context = json_object_get(request, "context");
    if (method == "getSupportedVersions") {
        out.bytes = envelope("\"data\":{\"apiVersions\":" + d.versions_json + "}", context);
    } else if (method == "getDefaultPalette") {
        out.bytes = envelope("\"data\":{\"palette\":" + d.palette_json + "}", context);
    } else if (method == "getBuffer") {
        get_buffer(d, request, client, descriptor_mode, out);
    } else if (method == "submitBuffer") {
        submit_buffer(d, request, text, client, out);
    } else {
        out.bytes =
            error_reply(kCodeUnknownMethod,
                        method.empty() ? "No method" : "Unknown method: " + method, context);
    }
}

void apply_failure(const CommandFailure &f, Impl &d, const json_t *request,
                   const std::string &method, const std::string &text, const std::string &client,
                   bool descriptor_mode, Outgoing &out) {
    using Kind = CommandFailure::Kind;
    const bool descriptor_ahead = method == "getBuffer" && descriptor_mode && f.descriptor_first;
    switch (f.kind) {
    case Kind::CloseBeforeDescriptor:
        out.close_before = true;
        return;
    case Kind::ErrorObject:
        if (descriptor_ahead)
            out.descriptor = placeholder_fd();
        out.bytes = error_reply(f.code, f.message, json_object_get(request, "context"));
        return;
    case Kind::RawText:
        if (descriptor_ahead)
            out.descriptor = placeholder_fd();
        out.bytes = f.raw;
        if (f.raw_nul)
            out.bytes.push_back('\0');
        return;
    default:
        break;
    }
    dispatch(d, request, method, text, client, descriptor_mode, out);
    switch (f.kind) {
    case Kind::CloseAfterDescriptor:
        out.close_after = true;
        break;
    case Kind::NoDescriptor:
        out.descriptor.reset();
        break;
    case Kind::PipeDescriptor: {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            out.descriptor.reset(fds[0]);
            close(fds[1]);
        }
        break;
    }
    case Kind::ShortMemfd:
        out.descriptor =
            make_memfd("virtcam-short", f.short_size ? f.short_size : out.buffer_size / 2, nullptr);
        break;
    case Kind::SplitReply:
        out.split_at = f.split_at ? std::min(f.split_at, out.bytes.size()) : out.bytes.size() / 2;
        out.split_delay_ms = f.split_delay_ms;
        break;
    default:
        break;
    }
}

gboolean on_channel_writable(gint, GIOCondition, gpointer data);

// One send of what is left of `piece`, its descriptor with the first byte.
ssize_t send_piece(int sock, const OutPiece &piece) {
    iovec iov = {const_cast<char *>(piece.bytes.data()), piece.bytes.size()};
    union {
        cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (piece.descriptor.valid()) {
        msg.msg_control = control.space;
        msg.msg_controllen = sizeof control.space;
        cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        const int fd = piece.descriptor.get();
        memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    }
    return sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Returns once the client has read everything sent on `fd` so far, or after `timeout_ms`. A
// reply in two writes reaches the client as two reads only if it read the first before the
// second was written, however late its thread runs. This is the one wait of the camera's
// thread on a client, and only where a test scripts it (CommandFailure::SplitReply): the
// tests rely on the second part being written before the camera answers anything else.
void wait_until_read(int fd, int timeout_ms) {
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    int unread = 0;
    while (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0 && g_get_monotonic_time() < deadline)
        g_usleep(1000);
}

enum class Flushed { all, blocked, closing };

// Sends what the socket takes now, in order.
Flushed flush(Channel &channel) {
    const int fd = channel.fd.get();
    while (!channel.output.empty()) {
        OutPiece &piece = channel.output.front();
        if (piece.close)
            return Flushed::closing;
        if (piece.after_read_ms >= 0) {
            wait_until_read(fd, 10000);
            g_usleep(static_cast<gulong>(piece.after_read_ms) * 1000);
            piece.after_read_ms = -1;
        }
        const ssize_t n = send_piece(fd, piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return Flushed::blocked;
        if (n < 0) {
            g_printerr("virtcam: cannot send a %s: %s\n",
                       piece.descriptor.valid() ? "descriptor" : "reply", g_strerror(errno));
            return Flushed::closing;
        }
        if (piece.descriptor.valid()) {
            piece.descriptor.reset(); // the client's copy is on its way
            --channel.queued_descriptors;
        }
        channel.queued_bytes -= static_cast<size_t>(n);
        piece.bytes.erase(0, static_cast<size_t>(n));
        if (piece.bytes.empty())
            channel.output.pop_front();
    }
    return Flushed::all;
}

// Sends what can go now and leaves a source for the rest; false when the channel is to be
// closed.
bool pump(Channel &channel) {
    const Flushed flushed = flush(channel);
    if (flushed != Flushed::blocked) {
        channel.writable.reset();
    } else if (!channel.writable) {
        channel.writable.reset(g_unix_fd_source_new(channel.fd.get(), G_IO_OUT));
        g_source_set_callback(channel.writable.get(), G_SOURCE_FUNC(on_channel_writable), &channel,
                              nullptr);
        g_source_attach(channel.writable.get(), channel.impl->context.get());
    }
    return flushed != Flushed::closing;
}

gboolean on_channel_writable(gint, GIOCondition, gpointer data) {
    Channel &channel = *static_cast<Channel *>(data);
    if (!pump(channel)) {
        channel.impl->close_channel(channel.id); // destroys this source; it is not touched again
        return G_SOURCE_REMOVE;
    }
    return channel.writable ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void push(Channel &channel, OutPiece piece) {
    channel.queued_bytes += piece.bytes.size();
    channel.queued_descriptors += piece.descriptor.valid() ? 1 : 0;
    channel.closing = channel.closing || piece.close;
    channel.output.push_back(std::move(piece));
}

// Sends what is queued as far as the socket takes it now (unless the socket is full, and its
// source sends it) and holds the channel to its bound; false when the channel is to be closed.
bool send_queued(Channel &channel) {
    if (!channel.writable && !pump(channel))
        return false;
    if (channel.queued_bytes > kMaxQueuedBytes ||
        channel.queued_descriptors > kMaxQueuedDescriptors) {
        g_printerr("virtcam: command channel %d of %s closed: its client left %zu bytes and %zu "
                   "descriptors of replies unread (at most %zu and %zu)\n",
                   channel.id, channel.client.c_str(), channel.queued_bytes,
                   channel.queued_descriptors, kMaxQueuedBytes, kMaxQueuedDescriptors);
        return false;
    }
    return true;
}

// Queues what one request makes the channel send; false when the channel is to be closed.
bool send_reply(Channel &channel, Outgoing &out) {
    if (out.close_before) {
        OutPiece close;
        close.close = true;
        push(channel, std::move(close));
        return send_queued(channel);
    }
    if (out.descriptor.valid()) {
        // One data byte with the descriptor, as a receiver of exactly one byte and one
        // descriptor wants it.
        OutPiece piece;
        piece.bytes.assign(1, '\0');
        piece.descriptor = std::move(out.descriptor);
        push(channel, std::move(piece));
    }
    OutPiece reply, rest, close;
    close.close = out.close_after;
    if (!out.close_after && out.split_at > 0 && out.split_at < out.bytes.size()) {
        reply.bytes = out.bytes.substr(0, out.split_at);
        rest.bytes = out.bytes.substr(out.split_at);
        rest.after_read_ms = std::max(0, out.split_delay_ms);
    } else if (!out.close_after) {
        reply.bytes = std::move(out.bytes);
    }
    for (OutPiece *piece : {&reply, &rest, &close}) {
        if (!piece->bytes.empty() || piece->close)
            push(channel, std::move(*piece));
    }
    return send_queued(channel);
}

// Answers one request; false when the socket is to be closed.
bool serve(Impl &d, Channel &channel, std::string text) {
    Outgoing out;
    out.received_us = g_get_monotonic_time();
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        json_error_t jerr;
        JsonPtr request(json_loadb(text.data(), text.size(), 0, &jerr));
        std::string method;
        const json_t *m = json_object_get(request.get(), "method");
        if (json_is_string(m))
            method = json_string_value(m);
        Event e;
        e.kind = EventKind::CommandRequest;
        e.channel = channel.id;
        e.text = text;
        e.method = method;
        d.record_event(std::move(e));

        std::optional<CommandFailure> failure;
        for (const std::string &key : {method, std::string("*")}) {
            auto it = d.command_failures.find(key);
            if (!failure && it != d.command_failures.end() && !it->second.empty()) {
                failure = it->second.front();
                it->second.pop_front();
            }
        }
        const bool descriptor_mode = !d.device_mode_locked();
        if (failure)
            apply_failure(*failure, d, request.get(), method, text, channel.client, descriptor_mode,
                          out);
        else
            dispatch(d, request.get(), method, text, channel.client, descriptor_mode, out);
    }
    return send_reply(channel, out);
}

gboolean on_channel_io(gint fd, GIOCondition, gpointer data) {
    Channel &channel = *static_cast<Channel *>(data);
    Impl &d = *channel.impl;
    const int id = channel.id;
    bool eof = false;
    char buffer[4096];
    for (int reads = 0; reads < kReadsPerTurn;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            channel.input.append(buffer, static_cast<size_t>(n));
            ++reads;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        eof = true; // closed by the peer, or failed
        break;
    }
    bool open = true;
    size_t nul;
    while (open && !channel.closing && (nul = channel.input.find('\0')) != std::string::npos) {
        std::string text = channel.input.substr(0, nul);
        channel.input.erase(0, nul + 1);
        open = serve(d, channel, std::move(text));
    }
    if (open && !channel.closing && channel.input.size() > kMaxRequest) {
        channel.input.clear();
        OutPiece reply;
        reply.bytes = error_reply(kCodeMalformed, "Request too long", nullptr);
        push(channel, std::move(reply));
        open = send_queued(channel);
    }
    if (open && eof && !channel.closing) {
        // The replies queued still go to a client that only shut its side for writing.
        OutPiece close;
        close.close = true;
        push(channel, std::move(close));
        open = send_queued(channel);
    }
    if (!open) {
        d.close_channel(id); // destroys this source; it is not touched again
        return G_SOURCE_REMOVE;
    }
    if (channel.closing) {
        channel.source.reset(); // nothing more is read; the queue goes out, then the close
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

UniqueFd Impl::open_channel(const std::string &client, GError **error) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
        const int err = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "socketpair: %s",
                    g_strerror(err));
        return UniqueFd();
    }
    UniqueFd peer(fds[1]);
    // The camera's end only: the client's stays as the client sets it.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    auto channel = std::make_unique<Channel>();
    channel->impl = this;
    channel->client = client;
    channel->fd.reset(fds[0]);
    channel->source.reset(
        g_unix_fd_source_new(fds[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)));
    g_source_set_callback(channel->source.get(), G_SOURCE_FUNC(on_channel_io), channel.get(),
                          nullptr);
    g_source_attach(channel->source.get(), context.get());
    std::lock_guard<std::mutex> lock(mutex);
    channel->id = next_channel++;
    channels[channel->id] = std::move(channel);
    bump();
    return peer;
}

void Impl::close_channel(int id) {
    std::unique_ptr<Channel> gone;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = channels.find(id);
        if (it == channels.end())
            return;
        gone = std::move(it->second);
        channels.erase(it);
        bump();
    }
}

void Impl::close_channels() {
    std::map<int, std::unique_ptr<Channel>> gone;
    {
        std::lock_guard<std::mutex> lock(mutex);
        gone.swap(channels);
        bump();
    }
}

} // namespace tessra::virtcam
