#include "command_channel.h"

#include "error.h"
#include "lifetime.h"
#include "services.h"
#include "glib_ptr.h"

#include <gio/gunixconnection.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdint>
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

// A descriptor the service passed and the caller no longer gets: closed, and the caller's
// copy set to -1.
void discard_descriptor(int32_t *fd) {
    if (fd == nullptr)
        return;
    UniqueFd received(*fd);
    *fd = -1;
}

// One descriptor as g_unix_connection_send_fd() sends it: one data byte carrying SCM_RIGHTS.
// It is read straight from the socket's descriptor, which spares every buffer request the
// connection object and the close-on-exec call that GIO's receive makes. Returns -1 with the
// error set, or -1 without an error at the end of the stream.
int receive_descriptor(GSocket *socket, GError **error) {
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
        const ssize_t n = recvmsg(g_socket_get_fd(socket), &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // GSocket keeps its descriptor non-blocking and waits itself; so do we.
            if (!g_socket_condition_wait(socket, G_IO_IN, nullptr, error))
                return -1;
            continue;
        }
        if (n < 0) {
            const int e = errno;
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "Error receiving message: %s",
                        g_strerror(e));
            return -1;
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
                if (count < room)
                    received[count].reset(one);
                else
                    ::close(one);
                ++count;
            }
        }
        if (n == 0 && count == 0)
            return -1;
        if (count != 1 || (message.msg_flags & MSG_CTRUNC) != 0) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Expecting one descriptor, got %zu",
                        count);
            return -1;
        }
        return received[0].release();
    }
}

// True when bytes wait on the command socket that no request of ours has asked for yet.
bool bytes_pending(GSocket *socket) {
    return g_socket_get_available_bytes(socket) > 0;
}

// Each check returns nullptr when the reply passes, else its own text.
// A reply parsed once; nullptr when it is not JSON.
JsonPtr parse_reply(const char *reply) {
    json_error_t parse_error;
    return JsonPtr(json_loads(reply, 0, &parse_error));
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
    // A service that never answers ends the exchange after the time a D-Bus call waits by
    // default, instead of holding the application's thread for ever; the failed exchange drops
    // the socket like any other, and the next one asks for a new channel.
    g_socket_set_timeout(socket, command_timeout_seconds);
    command_socket.reset(socket);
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

char *socket_send(const char *request, const char *action, int32_t *fd, GError **error) {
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

    // Requests and replies alternate strictly. Bytes that wait before a request is sent (the
    // rest of an earlier reply that came in pieces, or a message nobody asked for) would be
    // read as this request's reply, so the socket is given up instead.
    if (bytes_pending(socket)) {
        set_error(error, TESSRA_ERROR_SERVICE,
                  "Failed to %s: unexpected data on the command channel", action);
        close_command_channel();
        return nullptr;
    }

    const gssize length = static_cast<gssize>(std::strlen(request) + 1);
    ErrorPtr local;
    const gssize sent = g_socket_send(socket, request, length, nullptr, out(local));
    if (sent < 0) {
        g_propagate_error(error, local.release());
        close_command_channel();
        return nullptr;
    }
    if (sent < length) {
        set_error(error, TESSRA_ERROR_SERVICE, "Failed to %s, only %ld out of %ld bytes sent",
                  action, static_cast<long>(sent), static_cast<long>(length));
        close_command_channel();
        return nullptr;
    }

    UniqueFd descriptor;
    if (fd != nullptr) {
        if (g_socket_get_family(socket) != G_SOCKET_FAMILY_UNIX) {
            *fd = -1;
            set_error(error, TESSRA_ERROR_SERVICE,
                      "Failed to %s: the command channel is not a Unix connection", action);
            close_command_channel();
            return nullptr;
        }
        descriptor.reset(receive_descriptor(socket, out(local)));
        *fd = descriptor.get();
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

    char reply[reply_size];
    const gssize received = g_socket_receive(socket, reply, reply_size, nullptr, out(local));
    if (received < 0) {
        g_propagate_error(error, local.release());
    } else if (received == 0) {
        set_error(error, TESSRA_ERROR_SERVICE, "Failed to %s: no response (connection was closed)",
                  action);
    } else if (static_cast<gsize>(received) == reply_size && bytes_pending(socket)) {
        // A reply that fills the buffer with more still waiting is longer than the service may
        // send; its rest must not be taken for the next reply.
        set_error(error, TESSRA_ERROR_SERVICE, "Failed to %s: reply longer than %zu bytes", action,
                  reply_size);
    } else {
        if (fd != nullptr)
            *fd = descriptor.release();
        char *text = static_cast<char *>(g_malloc(static_cast<gsize>(received) + 1));
        std::memcpy(text, reply, static_cast<size_t>(received));
        text[received] = '\0';
        return text;
    }
    if (fd != nullptr) {
        descriptor.reset();
        *fd = -1;
    }
    close_command_channel();
    return nullptr;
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
    JsonPtr root(parse_reply(reply));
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

// Each exchange is socket_send() and the parser of its reply below, which is also what the
// unit tests and the fuzzers run. A parser reads the error object first and the data only
// when there is none.

void parse_get_supported_versions_response(const char *reply, char *version, size_t size,
                                           GError **error) {
    JsonPtr root(parse_reply(reply));
    CharPtr message(response_error_of(root.get(), nullptr));
    const char *failure =
        message ? message.get() : check_supported_versions(root.get(), version, size);
    if (failure != nullptr)
        set_error(error, TESSRA_ERROR_SERVICE,
                  "Failed to get supported versions, error on socket: %s", failure);
}

void get_supported_versions(char *version, size_t size, GError **error) {
    ErrorPtr local;
    CharPtr reply(
        socket_send(supported_versions_request, "get supported versions", nullptr, out(local)));
    if (!reply) {
        g_propagate_error(error, local.release());
        return;
    }
    parse_get_supported_versions_response(reply.get(), version, size, error);
}

void parse_get_default_palette_response(const char *reply, tessra_palette_color **colors,
                                        int32_t *count, GError **error) {
    JsonPtr root(parse_reply(reply));
    CharPtr message(response_error_of(root.get(), nullptr));
    if (!message)
        message = check_default_palette(root.get(), colors, count);
    if (message)
        set_error(error, TESSRA_ERROR_SERVICE, "Failed to get the default palette, error: %s",
                  message.get());
}

void get_default_palette(const char *request, tessra_palette_color **colors, int32_t *count,
                         GError **error) {
    ErrorPtr local;
    CharPtr reply(socket_send(request, "get the default palette", nullptr, out(local)));
    if (!reply) {
        g_propagate_error(error, local.release());
        return;
    }
    parse_get_default_palette_response(reply.get(), colors, count, error);
}

int32_t parse_get_buffer_response(const char *reply, int32_t *buffer, tessra_timestamp *timestamp,
                                  GError **error) {
    JsonPtr root(parse_reply(reply));
    int32_t code = 0;
    CharPtr message(response_error_of(root.get(), &code));
    const char *failure = message ? message.get() : check_buffer(root.get(), buffer, timestamp);
    if (failure == nullptr)
        return 0;
    set_error(error, TESSRA_ERROR_SERVICE, "Failed to get buffer handle: %s", failure);
    return message ? code : 0;
}

int32_t get_buffer(const char *request, int32_t *fd, int32_t *buffer, tessra_timestamp *timestamp,
                   GError **error) {
    ErrorPtr local;
    CharPtr reply(socket_send(request, "get buffer handle", fd, out(local)));
    if (!reply) {
        g_propagate_error(error, local.release());
        return -1;
    }
    const int32_t code = parse_get_buffer_response(reply.get(), buffer, timestamp, out(local));
    if (local) {
        discard_descriptor(fd);
        g_propagate_error(error, local.release());
    }
    return code;
}

void parse_submit_buffer_response(const char *reply, GError **error) {
    // Only the error object counts; any other reply is a success.
    CharPtr message(get_response_error(reply, nullptr));
    if (message)
        set_error(error, TESSRA_ERROR_SERVICE, "Failed to submit the buffer, error: %s",
                  message.get());
}

void submit_buffer(const char *request, GError **error) {
    ErrorPtr local;
    CharPtr reply(socket_send(request, "submit the buffer", nullptr, out(local)));
    if (!reply) {
        g_propagate_error(error, local.release());
        return;
    }
    parse_submit_buffer_response(reply.get(), error);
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

char *build_submit_buffer_request(const char *version, int32_t service_id, int32_t buffer,
                                  const char *timestamp_fragment, const char *palette_fragment) {
    return g_strdup_printf("{       \"apiVersion\": \"%s\",       \"method\": \"submitBuffer\",  "
                           "     \"context\": \"1234\",       \"params\":       {         "
                           "\"overlayId\": %d,         \"buffer\": %d         %s         %s      "
                           " }     }",
                           version, service_id, buffer,
                           timestamp_fragment != nullptr ? timestamp_fragment : "",
                           palette_fragment != nullptr ? palette_fragment : "");
}

char *build_timestamp_fragment(const tessra_timestamp &timestamp) {
    return g_strdup_printf(",       \"timestamp\":       {         \"sec\": %jd,         "
                           "\"usec\": %jd       }",
                           static_cast<intmax_t>(timestamp.sec),
                           static_cast<intmax_t>(timestamp.usec));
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
