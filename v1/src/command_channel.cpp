// SPDX-License-Identifier: MIT
#include "command_channel.h"

#include "error.h"
#include "lifetime.h"
#include "services.h"
#include "glib_ptr.h"

#include <gio/gunixconnection.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace tessra {

namespace {

// The service keeps every reply within this many bytes and writes it in one piece.
constexpr gsize reply_size = 2048;
// How long one send or receive on the command socket may wait (GDBus's default call timeout).
constexpr guint command_timeout_seconds = 25;

ObjectPtr<GSocket> &command_socket = lives_until_exit<ObjectPtr<GSocket>>();
// False when the last exchange may have left bytes behind (a reply that did not end in its
// NUL, or none that was read whole): the next request looks for them first.
bool framing_clean = true;
// The last reply, valid until the next exchange (one more byte for a NUL of our own).
char reply_buffer[reply_size + 1];
char process_version[version_size] = "";
bool passes_descriptors = true;
// Whether a command socket was ever made; a later one replaces it.
bool had_channel = false;
ChannelReplacedHook channel_replaced = nullptr;

const char supported_versions_request[] =
    "{       \"method\": \"getSupportedVersions\",       \"context\": \"1234\"     }";

// Integer members of a reply, cut to the width the library keeps, through unsigned types so
// that out-of-range values wrap instead of overflowing.
int32_t low_32_bits(const json_t *value) {
    return static_cast<int32_t>(
        static_cast<uint32_t>(static_cast<uint64_t>(json_integer_value(value))));
}

uint8_t low_8_bits(const json_t *member) {
    if (!json_is_integer(member))
        return 0;
    return static_cast<uint8_t>(static_cast<uint64_t>(json_integer_value(member)));
}

// The error of a failed system call on the command socket, in GIO's words. The socket is
// blocking with the kernel's send and receive timeouts, which end a call with EAGAIN.
void set_socket_error(GError **error, int e, const char *what) {
    if (e == EAGAIN || e == EWOULDBLOCK)
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Socket I/O timed out");
    else
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "%s: %s", what, g_strerror(e));
}

// One descriptor as g_unix_connection_send_fd() sends it: one data byte carrying SCM_RIGHTS,
// read with one recvmsg. Returns none with the error set, or none without an error at the end
// of the stream.
UniqueFd receive_descriptor(int socket, GError **error) {
    constexpr size_t room = 4; // more than one is refused, but each must be closed
    for (;;) {
        char byte = 0;
        iovec data = {&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * room)];
        msghdr message = {};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            set_socket_error(error, errno, "Error receiving message");
            return {};
        }
        UniqueFd received[room];
        size_t count = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < fds; ++i) {
                int one = -1;
                std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
                // Those past the room are closed at once.
                UniqueFd taken(one);
                if (count < room)
                    received[count] = std::move(taken);
                ++count;
            }
        }
        if (n == 0 && count == 0)
            return {};
        if (count != 1 || (message.msg_flags & MSG_CTRUNC) != 0) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Expecting one descriptor, got %zu",
                        count);
            return {};
        }
        return std::move(received[0]);
    }
}

// True when bytes wait on the socket, looked at without waiting and without taking them.
bool bytes_waiting(int socket) {
    char byte = 0;
    ssize_t n;
    do
        n = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

// Each check returns nullptr when the reply passes, else its own text.
// A reply parsed once; nullptr when it is not JSON.
JsonPtr parse_reply(const char *reply, size_t length) {
    json_error_t parse_error;
    return JsonPtr(json_loadb(reply, length, 0, &parse_error));
}

const char *check_supported_versions(const json_t *root, char *version, size_t size) {
    if (root == nullptr)
        return "Failed to parse JSON response";
    const json_t *data = json_object_get(root, "data");
    if (!json_is_object(data))
        return "No valid data node in response";
    const json_t *versions = json_object_get(data, "apiVersions");
    if (!json_is_array(versions))
        return "No valid apiVersions node in repsonse";
    const size_t entries = json_array_size(versions);
    if (entries == 0)
        return "No supported versions in response";
    const json_t *last = json_array_get(versions, entries - 1);
    if (!json_is_string(last))
        return "Bad format of supported versions in response";
    if (size > 0) {
        std::strncpy(version, json_string_value(last), size - 1);
        version[size - 1] = '\0';
    }
    return nullptr;
}

// Hands the colours and their number to the caller only when the whole palette is good.
CharPtr check_default_palette(const json_t *root, tessra_palette_color **colors, int32_t *count) {
    if (root == nullptr)
        return CharPtr(g_strdup("Failed to parse JSON response"));
    const json_t *data = json_object_get(root, "data");
    if (!json_is_object(data))
        return CharPtr(g_strdup("No valid data in response"));
    json_t *palette = json_object_get(data, "palette");
    if (!json_is_object(palette))
        return CharPtr(g_strdup("No valid palette in repsonse"));
    const size_t size = json_object_size(palette);
    if (size < 1)
        return CharPtr(g_strdup("No palette colors in response"));

    std::unique_ptr<tessra_palette_color, GFreeDeleter> entries(g_new0(tessra_palette_color, size));
    std::vector<bool> filled(size, false);
    const char *key = nullptr;
    json_t *value = nullptr;
    json_object_foreach(palette, key, value) {
        if (!json_is_object(value))
            return CharPtr(g_strdup("Invalid color data in palette response"));
        // The key's leading digits are the index; a key without digits reads as 0. A broken
        // reply with an index outside the palette, or with one index twice, is refused.
        const gint64 index = g_ascii_strtoll(key, nullptr, 10);
        if (index < 0 || static_cast<guint64>(index) >= size)
            return CharPtr(g_strdup_printf(
                "Invalid color data in palette response: index %s out of range", key));
        if (filled[static_cast<size_t>(index)])
            return CharPtr(g_strdup_printf(
                "Invalid color data in palette response: index %s given twice", key));
        filled[static_cast<size_t>(index)] = true;
        tessra_palette_color &entry = entries.get()[index];
        entry.alpha = low_8_bits(json_object_get(value, "a"));
        entry.red = low_8_bits(json_object_get(value, "r"));
        entry.green = low_8_bits(json_object_get(value, "g"));
        entry.blue = low_8_bits(json_object_get(value, "b"));
        entry.pixelate = json_is_true(json_object_get(value, "pixelate")) ? 1 : 0;
    }
    *colors = entries.release();
    *count = static_cast<int32_t>(size);
    return nullptr;
}

const char *check_buffer(const json_t *root, int32_t *buffer, tessra_timestamp *timestamp) {
    if (root == nullptr)
        return "Failed to parse JSON response";
    const json_t *data = json_object_get(root, "data");
    if (!json_is_object(data))
        return "No valid data node in response";
    const json_t *number = json_object_get(data, "buffer");
    if (!json_is_integer(number))
        return "No valid buffer node in response";
    tessra_timestamp frame_time{};
    if (timestamp != nullptr) {
        // The frame time sits beside "data", not inside it.
        const json_t *node = json_object_get(root, "timestamp");
        if (!json_is_object(node))
            return "Expected timestamp node in response but was NULL";
        const json_t *sec = json_object_get(node, "sec");
        const json_t *usec = json_object_get(node, "usec");
        if (!json_is_integer(sec) || !json_is_integer(usec))
            return "Timestamp has an invalid format";
        frame_time.sec = json_integer_value(sec);
        frame_time.usec = json_integer_value(usec);
    }
    *buffer = low_32_bits(number);
    if (timestamp != nullptr)
        *timestamp = frame_time;
    return nullptr;
}

} // namespace

void command_channel_adopt_fd(int fd, GError **error) {
    UniqueFd owner(fd);
    command_socket.reset();
    if (!owner.valid()) {
        // GSocket would take -1 as "make a new socket" rather than fail.
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                            "No descriptor for the command channel");
        return;
    }
    // GSocket closes a descriptor it could not use in some GLib versions and leaves it to
    // the caller in others. Remember which file the descriptor is, and close it here only if
    // it still refers to that file after the failure.
    struct stat before {};
    const bool known = fstat(owner.get(), &before) == 0;
    GSocket *socket = g_socket_new_from_fd(owner.get(), error);
    if (socket == nullptr) {
        struct stat after {};
        const bool still_open = known && fstat(owner.get(), &after) == 0 &&
                                after.st_dev == before.st_dev && after.st_ino == before.st_ino;
        if (!still_open)
            (void)owner.release();
        return;
    }
    (void)owner.release();
    command_socket.reset(socket);
    // The exchanges use the descriptor itself, blocking, as few system calls as the protocol
    // allows. A service that never answers ends the exchange after the time a D-Bus call
    // waits by default, instead of holding the application's thread for ever; the failed
    // exchange drops the socket like any other, and the next one asks for a new channel.
    const int sock = g_socket_get_fd(socket);
    const timeval timeout = {command_timeout_seconds, 0};
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0) {
        const int e = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e),
                    "Unable to set up the command channel: %s", g_strerror(e));
        command_socket.reset();
        return;
    }
    framing_clean = true;
    if (std::exchange(had_channel, true) && channel_replaced != nullptr)
        channel_replaced();
}

void set_command_channel_replaced_hook(ChannelReplacedHook hook) {
    channel_replaced = hook;
}

void get_command_channel(GError **error) {
    if (command_socket)
        return;
    ErrorPtr local;
    int32_t handle = -1, count = 0;
    const int fd = call_for_descriptor("GetCommandChannel", &handle, &count, out(local));
    if (fd < 0) {
        if (!local)
            g_set_error(out(local), G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                        "GetCommandChannel returned handle %d with %d descriptors", handle, count);
        g_propagate_error(error, local.release());
        return;
    }
    command_channel_adopt_fd(fd, error);
}

void close_command_channel() {
    command_socket.reset();
}

bool command_channel_is_open() {
    return static_cast<bool>(command_socket);
}

namespace {

// One exchange: the request with its NUL, one descriptor first when `fd` is given, then one
// reply. Returns the reply, NUL-terminated in the module's reply buffer (valid until the next
// exchange), with its length up to its first NUL; nullptr when the exchange failed.
const char *exchange(const char *request, const char *action, UniqueFd *fd, size_t *length,
                     GError **error) {
    // A dropped socket (after a failed exchange, or never made) is obtained again here, so the
    // library recovers from a failed exchange on its own.
    if (!command_socket) {
        ErrorPtr local;
        get_command_channel(out(local));
        if (local) {
            g_propagate_error(error, local.release());
            return nullptr;
        }
    }
    GSocket *socket = command_socket.get();
    const int sock = g_socket_get_fd(socket);

    // Requests and replies alternate strictly. Bytes that wait before a request is sent (the
    // rest of an earlier reply that came in pieces, or a message nobody asked for) would be
    // read as this request's reply, so the socket is given up instead. Only an exchange that
    // did not end cleanly can leave such bytes.
    if (!framing_clean && bytes_waiting(sock)) {
        set_error(error, TESSRA_ERROR_SERVICE,
                  "Failed to %s: unexpected data on the command channel", action);
        close_command_channel();
        return nullptr;
    }
    framing_clean = false;

    const size_t request_length = std::strlen(request) + 1;
    ssize_t sent;
    do
        sent = send(sock, request, request_length, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        set_socket_error(error, errno, "Error sending data");
        close_command_channel();
        return nullptr;
    }
    if (static_cast<size_t>(sent) < request_length) {
        set_error(error, TESSRA_ERROR_SERVICE, "Failed to %s, only %ld out of %ld bytes sent",
                  action, static_cast<long>(sent), static_cast<long>(request_length));
        close_command_channel();
        return nullptr;
    }

    UniqueFd descriptor;
    ErrorPtr local;
    if (fd != nullptr) {
        if (g_socket_get_family(socket) != G_SOCKET_FAMILY_UNIX) {
            set_error(error, TESSRA_ERROR_SERVICE,
                      "Failed to %s: the command channel is not a Unix connection", action);
            close_command_channel();
            return nullptr;
        }
        descriptor = receive_descriptor(sock, out(local));
        if (!descriptor.valid()) {
            // At the end of the stream there is nothing to say why.
            GError *failure = local.release();
            if (failure == nullptr)
                set_error(&failure, TESSRA_ERROR_SERVICE,
                          "no descriptor received (connection was closed)");
            g_prefix_error(&failure, "Failed to %s: ", action);
            g_propagate_error(error, failure);
            close_command_channel();
            return nullptr;
        }
    }

    ssize_t received;
    do
        received = recv(sock, reply_buffer, reply_size, 0);
    while (received < 0 && errno == EINTR);
    if (received < 0) {
        set_socket_error(error, errno, "Error receiving data");
    } else if (received == 0) {
        set_error(error, TESSRA_ERROR_SERVICE, "Failed to %s: no response (connection was closed)",
                  action);
    } else if (static_cast<size_t>(received) == reply_size && bytes_waiting(sock)) {
        // A reply that fills the buffer with more still waiting is longer than the service may
        // send; its rest must not be taken for the next reply.
        set_error(error, TESSRA_ERROR_SERVICE, "Failed to %s: reply longer than %zu bytes", action,
                  reply_size);
    } else {
        if (fd != nullptr)
            *fd = std::move(descriptor);
        const size_t n = static_cast<size_t>(received);
        reply_buffer[n] = '\0';
        // A reply is one NUL-terminated text; anything else may have more behind it.
        *length = std::strlen(reply_buffer);
        framing_clean = *length + 1 == n;
        return reply_buffer;
    }
    descriptor.reset();
    close_command_channel();
    return nullptr;
}

} // namespace

char *socket_send(const char *request, const char *action, UniqueFd *fd, GError **error) {
    size_t length = 0;
    const char *reply = exchange(request, action, fd, &length, error);
    if (reply == nullptr)
        return nullptr;
    return static_cast<char *>(g_memdup2(reply, length + 1));
}

namespace {

// The error object of a parsed reply, as get_response_error() gives it.
char *response_error_of(const json_t *root, int32_t *code) {
    if (root == nullptr)
        return nullptr;
    const json_t *error = json_object_get(root, "error");
    if (error == nullptr)
        return nullptr;
    // Members of the wrong type count as missing: a "code" that is not an integer is not
    // stored, and a "message" that is not a string gives "Unknown error" like a missing one.
    const json_t *number = json_object_get(error, "code");
    const json_t *message = json_object_get(error, "message");
    if (!json_is_integer(number))
        number = nullptr;
    if (!json_is_string(message))
        message = nullptr;
    if (number != nullptr && code != nullptr)
        *code = low_32_bits(number);
    if (number == nullptr || message == nullptr)
        return g_strdup("Unknown error");
    return g_strdup_printf("%s (code %lld)", json_string_value(message),
                           static_cast<long long>(json_integer_value(number)));
}

} // namespace

char *get_response_error(const char *reply, int32_t *code) {
    JsonPtr root(parse_reply(reply, std::strlen(reply)));
    return response_error_of(root.get(), code);
}

const char *protocol_version() {
    return process_version;
}

bool protocol_passes_descriptors() {
    return passes_descriptors;
}

void refresh_protocol(GError **error) {
    char version[version_size] = "";
    ErrorPtr local;
    get_supported_versions(version, sizeof version, out(local));
    if (local) {
        g_propagate_error(error, local.release());
        return;
    }
    std::memcpy(process_version, version, sizeof version);
    passes_descriptors = std::strcmp(process_version, "1.1") != 0;
}

// The usual replies to getBuffer and submitBuffer, read without building a JSON tree: a
// compact object (no blanks) with only the members the service writes there, each once, in any
// order: "data" ({"buffer":N} for getBuffer, {} for submitBuffer), "timestamp"
// ({"sec":N,"usec":N}, getBuffer only) and "context" (a string of plain ASCII). Numbers are
// JSON integers of at most 18 digits. Such a reply is one that the JSON parse accepts with the
// same result; everything else (an error object, other members, blanks, escapes, a reply that
// fails) is handed to it.
namespace {

class UsualReply {
public:
    UsualReply(const char *text, size_t length) : p_(text), end_(text + length) {}

    bool at_end() const { return p_ == end_; }
    bool take(char c) {
        if (p_ == end_ || *p_ != c)
            return false;
        ++p_;
        return true;
    }
    bool take(const char *literal) {
        const size_t n = std::strlen(literal);
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, literal, n) != 0)
            return false;
        p_ += n;
        return true;
    }
    // A key of letters only, with its colon.
    bool key(const char **start, size_t *length) {
        if (!take('"'))
            return false;
        const char *begin = p_;
        while (p_ != end_ && g_ascii_isalpha(*p_))
            ++p_;
        *start = begin;
        *length = static_cast<size_t>(p_ - begin);
        return take('"') && take(':');
    }
    bool integer(int64_t *value) {
        const bool negative = take('-');
        const char *begin = p_;
        while (p_ != end_ && g_ascii_isdigit(*p_))
            ++p_;
        const size_t digits = static_cast<size_t>(p_ - begin);
        if (digits == 0 || digits > 18 || (digits > 1 && *begin == '0'))
            return false;
        // A fraction or an exponent makes it a real, which the reply may not hold here.
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E'))
            return false;
        int64_t v = 0;
        for (const char *d = begin; d != p_; ++d)
            v = v * 10 + (*d - '0');
        *value = negative ? -v : v;
        return true;
    }
    bool plain_string() {
        if (!take('"'))
            return false;
        while (p_ != end_ && *p_ != '"') {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c >= 0x7f || c == '\\')
                return false;
            ++p_;
        }
        return take('"');
    }

private:
    const char *p_;
    const char *end_;
};

bool same_key(const char *start, size_t length, const char *name) {
    return std::strlen(name) == length && std::memcmp(start, name, length) == 0;
}

// Reads a compact object, one member at a time: `member` reads the value of each key and says
// whether the reply can still be a usual one.
template <typename Member>
bool read_object(UsualReply &r, Member member) {
    if (!r.take('{'))
        return false;
    if (r.take('}'))
        return r.at_end();
    do {
        const char *key = nullptr;
        size_t key_length = 0;
        if (!r.key(&key, &key_length) || !member(key, key_length))
            return false;
    } while (r.take(','));
    return r.take('}') && r.at_end();
}

} // namespace

bool read_usual_get_buffer_reply(const char *reply, size_t length, int32_t *buffer,
                                 tessra_timestamp *timestamp) {
    UsualReply r(reply, length);
    bool has_data = false, has_timestamp = false, has_context = false;
    int64_t number = 0, sec = 0, usec = 0;
    const bool usual = read_object(r, [&](const char *key, size_t key_length) {
        if (same_key(key, key_length, "data") && !has_data)
            return has_data = r.take("{\"buffer\":") && r.integer(&number) && r.take('}');
        if (same_key(key, key_length, "timestamp") && !has_timestamp)
            return has_timestamp = r.take("{\"sec\":") && r.integer(&sec) && r.take(",\"usec\":") &&
                                   r.integer(&usec) && r.take('}');
        if (same_key(key, key_length, "context") && !has_context)
            return has_context = r.plain_string();
        return false;
    });
    if (!usual || !has_data || (timestamp != nullptr && !has_timestamp))
        return false;
    *buffer = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(number)));
    if (timestamp != nullptr)
        *timestamp = {sec, usec};
    return true;
}

bool read_usual_submit_buffer_reply(const char *reply, size_t length) {
    UsualReply r(reply, length);
    bool has_data = false, has_context = false;
    return read_object(r, [&](const char *key, size_t key_length) {
        if (same_key(key, key_length, "data") && !has_data)
            return has_data = r.take("{}");
        if (same_key(key, key_length, "context") && !has_context)
            return has_context = r.plain_string();
        return false;
    });
}

// Each exchange is one exchange() and the parser of its reply below, which is also what the
// unit tests and the fuzzers run (through the NUL-terminated forms). A parser reads the error
// object first and the data only when there is none.

namespace {

void parse_versions(const char *reply, size_t length, char *version, size_t size, GError **error) {
    JsonPtr root(parse_reply(reply, length));
    CharPtr message(response_error_of(root.get(), nullptr));
    const char *failure =
        message ? message.get() : check_supported_versions(root.get(), version, size);
    if (failure != nullptr)
        set_error(error, TESSRA_ERROR_SERVICE,
                  "Failed to get supported versions, error on socket: %s", failure);
}

void parse_palette(const char *reply, size_t length, tessra_palette_color **colors, int32_t *count,
                   GError **error) {
    JsonPtr root(parse_reply(reply, length));
    CharPtr message(response_error_of(root.get(), nullptr));
    if (!message)
        message = check_default_palette(root.get(), colors, count);
    if (message)
        set_error(error, TESSRA_ERROR_SERVICE, "Failed to get the default palette, error: %s",
                  message.get());
}

int32_t parse_buffer(const char *reply, size_t length, int32_t *buffer, tessra_timestamp *timestamp,
                     GError **error) {
    if (read_usual_get_buffer_reply(reply, length, buffer, timestamp))
        return 0;
    return parse_get_buffer_json(reply, length, buffer, timestamp, error);
}

void parse_submit(const char *reply, size_t length, GError **error) {
    if (!read_usual_submit_buffer_reply(reply, length))
        parse_submit_buffer_json(reply, length, error);
}

} // namespace

int32_t parse_get_buffer_json(const char *reply, size_t length, int32_t *buffer,
                              tessra_timestamp *timestamp, GError **error) {
    JsonPtr root(parse_reply(reply, length));
    int32_t code = 0;
    CharPtr message(response_error_of(root.get(), &code));
    const char *failure = message ? message.get() : check_buffer(root.get(), buffer, timestamp);
    if (failure == nullptr)
        return 0;
    set_error(error, TESSRA_ERROR_SERVICE, "Failed to get buffer handle: %s", failure);
    return message ? code : 0;
}

void parse_submit_buffer_json(const char *reply, size_t length, GError **error) {
    // Only the error object counts; any other reply is a success.
    JsonPtr root(parse_reply(reply, length));
    CharPtr message(response_error_of(root.get(), nullptr));
    if (message)
        set_error(error, TESSRA_ERROR_SERVICE, "Failed to submit the buffer, error: %s",
                  message.get());
}

void parse_get_supported_versions_response(const char *reply, char *version, size_t size,
                                           GError **error) {
    parse_versions(reply, std::strlen(reply), version, size, error);
}

void get_supported_versions(char *version, size_t size, GError **error) {
    size_t length = 0;
    const char *reply =
        exchange(supported_versions_request, "get supported versions", nullptr, &length, error);
    if (reply != nullptr)
        parse_versions(reply, length, version, size, error);
}

void parse_get_default_palette_response(const char *reply, tessra_palette_color **colors,
                                        int32_t *count, GError **error) {
    parse_palette(reply, std::strlen(reply), colors, count, error);
}

void get_default_palette(const char *request, tessra_palette_color **colors, int32_t *count,
                         GError **error) {
    size_t length = 0;
    const char *reply = exchange(request, "get the default palette", nullptr, &length, error);
    if (reply != nullptr)
        parse_palette(reply, length, colors, count, error);
}

int32_t parse_get_buffer_response(const char *reply, int32_t *buffer, tessra_timestamp *timestamp,
                                  GError **error) {
    return parse_buffer(reply, std::strlen(reply), buffer, timestamp, error);
}

int32_t get_buffer(const char *request, UniqueFd *fd, int32_t *buffer, tessra_timestamp *timestamp,
                   GError **error) {
    size_t length = 0;
    const char *reply = exchange(request, "get buffer handle", fd, &length, error);
    if (reply == nullptr)
        return -1;
    ErrorPtr local;
    const int32_t code = parse_buffer(reply, length, buffer, timestamp, out(local));
    if (local) {
        if (fd != nullptr)
            fd->reset(); // the caller gets no descriptor with a refused reply
        g_propagate_error(error, local.release());
    }
    return code;
}

void parse_submit_buffer_response(const char *reply, GError **error) {
    parse_submit(reply, std::strlen(reply), error);
}

void submit_buffer(const char *request, GError **error) {
    size_t length = 0;
    const char *reply = exchange(request, "submit the buffer", nullptr, &length, error);
    if (reply != nullptr)
        parse_submit(reply, length, error);
}

char *build_get_default_palette_request(const char *version) {
    return g_strdup_printf("{       \"apiVersion\": \"%s\",       \"method\": "
                           "\"getDefaultPalette\",       \"context\": \"1234\",       "
                           "\"params\":       {       }     }",
                           version);
}

char *build_get_buffer_request(const char *version, int32_t service_id, bool with_timestamp) {
    return g_strdup_printf("{       \"apiVersion\": \"%s\",       \"method\": \"getBuffer\",     "
                           "  \"context\": \"1234\",       \"params\":       {         "
                           "\"overlayId\": %d         %s       }     }",
                           version, service_id,
                           with_timestamp ? ",       \"timestamp\":       {       }" : "");
}

void format_submit_buffer_request(std::string &request, const char *version, int32_t service_id,
                                  int32_t buffer, const char *timestamp_fragment,
                                  const char *palette_fragment) {
    static const char format[] =
        "{       \"apiVersion\": \"%s\",       \"method\": \"submitBuffer\",       "
        "\"context\": \"1234\",       \"params\":       {         \"overlayId\": %d,         "
        "\"buffer\": %d         %s         %s       }     }";
    const char *timestamp_text = timestamp_fragment != nullptr ? timestamp_fragment : "";
    const char *palette_text = palette_fragment != nullptr ? palette_fragment : "";
    // Formatted into the storage the text already has; it grows only for a longer text.
    if (request.capacity() < 256)
        request.reserve(256);
    request.resize(request.capacity());
    int n = std::snprintf(request.data(), request.size() + 1, format, version, service_id, buffer,
                          timestamp_text, palette_text);
    if (n > 0 && static_cast<size_t>(n) > request.size()) {
        request.resize(static_cast<size_t>(n));
        n = std::snprintf(request.data(), request.size() + 1, format, version, service_id, buffer,
                          timestamp_text, palette_text);
    }
    request.resize(n > 0 ? static_cast<size_t>(n) : 0);
}

char *build_submit_buffer_request(const char *version, int32_t service_id, int32_t buffer,
                                  const char *timestamp_fragment, const char *palette_fragment) {
    std::string request;
    format_submit_buffer_request(request, version, service_id, buffer, timestamp_fragment,
                                 palette_fragment);
    return g_strdup(request.c_str());
}

void format_timestamp_fragment(char (&fragment)[timestamp_fragment_size],
                               const tessra_timestamp &timestamp) {
    std::snprintf(fragment, sizeof fragment,
                  ",       \"timestamp\":       {         \"sec\": %jd,         "
                  "\"usec\": %jd       }",
                  static_cast<intmax_t>(timestamp.sec), static_cast<intmax_t>(timestamp.usec));
}

char *build_timestamp_fragment(const tessra_timestamp &timestamp) {
    char fragment[timestamp_fragment_size];
    format_timestamp_fragment(fragment, timestamp);
    return g_strdup(fragment);
}

char *build_palette_fragment(const tessra_palette_color *palette, int32_t size, uint64_t *mask) {
    GString *text = g_string_new(",       \"palette\":       { ");
    for (int32_t i = 0; palette != nullptr && *mask != 0 && i < size; ++i) {
        if ((*mask & 1u) != 0) {
            const tessra_palette_color &entry = palette[i];
            g_string_append_printf(text,
                                   "\"%d\":{\"a\":%hhu,\"r\":%hhu,\"g\":%hhu,\"b\":%hhu,"
                                   "\"pixelate\":%s},",
                                   i, entry.alpha, entry.red, entry.green, entry.blue,
                                   entry.pixelate != 0 ? "true" : "false");
        }
        *mask >>= 1;
    }
    // The last character is the comma after the last entry, or the blank after the brace.
    g_string_truncate(text, text->len - 1);
    g_string_append_c(text, '}');
    return g_string_free(text, FALSE);
}

} // namespace tessra
