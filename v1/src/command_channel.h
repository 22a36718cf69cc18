// SPDX-License-Identifier: MIT
// The command channel: the library's private socket to the graphics service, the one
// request/reply exchange on it, and the JSON requests and replies that travel over it.
#pragma once

#include "glib_ptr.h"
#include "tessra.h"

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessra {

// Makes sure the command socket exists ("GetCommandChannel" on first use).
void get_command_channel(GError **error);
// Makes the connected Unix socket `fd` the command socket (replacing any other). Takes the
// descriptor: on failure it is closed and there is no command socket.
void command_channel_adopt_fd(int fd, GError **error);
void close_command_channel();
bool command_channel_is_open();
// Called each time a command socket replaces one that was lost or closed: the service behind
// it may have restarted and handed out again the overlay ids of before, so nothing made over
// the old socket can be trusted any longer. Runs with the stream-list lock held, before any
// request travels over the new socket.
using ChannelReplacedHook = void (*)();
void set_command_channel_replaced_hook(ChannelReplacedHook hook);

// One exchange: sends `request` with its NUL, receives one descriptor first when `fd` is
// given, then one reply of at most 2048 bytes. Returns the reply (g_free it) or nullptr; the
// descriptor is handed to `fd` only with a reply, and is closed on any failure.
char *socket_send(const char *request, const char *action, UniqueFd *fd, GError **error);

// The error object of a reply as "%s (code %lld)", "Unknown error", or nullptr when the
// reply carries none. g_free the result.
char *get_response_error(const char *reply, int32_t *code);

// The protocol version text: at most 3 characters.
constexpr size_t version_size = 4;
// The process-wide protocol: the version text that getBuffer and submitBuffer requests carry,
// and whether the service passes a descriptor with every buffer (any version but "1.1"; with
// "1.1" buffers are offsets in the camera device).
const char *protocol_version();
bool protocol_passes_descriptors();
// Asks the service for its versions and makes the last one the process-wide protocol; on
// failure the protocol stays as it was.
void refresh_protocol(GError **error);

void get_supported_versions(char *version, size_t size, GError **error);
void get_default_palette(const char *request, tessra_palette_color **colors, int32_t *count,
                         GError **error);
// Returns -1 when the exchange failed, else the "code" of the reply's error object, or 0.
// The descriptor reaches `fd` only with a reply that is no error.
int32_t get_buffer(const char *request, UniqueFd *fd, int32_t *buffer, tessra_timestamp *timestamp,
                   GError **error);
void submit_buffer(const char *request, GError **error);

// Request texts (g_free the results).
char *build_get_default_palette_request(const char *version);
char *build_get_buffer_request(const char *version, int32_t service_id, bool with_timestamp);
char *build_submit_buffer_request(const char *version, int32_t service_id, int32_t buffer,
                                  const char *timestamp_fragment, const char *palette_fragment);
char *build_timestamp_fragment(const tessra_timestamp &timestamp);
// The same texts without a new allocation: the submitBuffer request into `request`, whose
// storage is reused from one request to the next, and the timestamp fragment into a field
// that holds any two 64-bit numbers.
void format_submit_buffer_request(std::string &request, const char *version, int32_t service_id,
                                  int32_t buffer, const char *timestamp_fragment,
                                  const char *palette_fragment);
constexpr size_t timestamp_fragment_size = 128;
void format_timestamp_fragment(char (&fragment)[timestamp_fragment_size],
                               const tessra_timestamp &timestamp);
// The palette fragment for the entries whose bits are set in `mask`. The mask is consumed:
// shifted right once for every index looked at, so it is 0 afterwards unless it had bits at
// or above `size`.
char *build_palette_fragment(const tessra_palette_color *palette, int32_t size, uint64_t *mask);

// The parsers of the replies: each exchange above is socket_send() and one of these (which the
// unit tests and the fuzzers run too). Each reads the error object first.
void parse_get_supported_versions_response(const char *reply, char *version, size_t size,
                                           GError **error);
void parse_get_default_palette_response(const char *reply, tessra_palette_color **colors,
                                        int32_t *count, GError **error);
// Returns the "code" of the reply's error object, or 0.
int32_t parse_get_buffer_response(const char *reply, int32_t *buffer, tessra_timestamp *timestamp,
                                  GError **error);
void parse_submit_buffer_response(const char *reply, GError **error);

// The two halves of the getBuffer and submitBuffer parsers, apart for the tests and fuzzers
// that hold them against each other: the reader of the usual replies, which accepts a reply
// only when the JSON parse gives the same result (false hands it over), and the JSON parse.
bool read_usual_get_buffer_reply(const char *reply, size_t length, int32_t *buffer,
                                 tessra_timestamp *timestamp);
bool read_usual_submit_buffer_reply(const char *reply, size_t length);
int32_t parse_get_buffer_json(const char *reply, size_t length, int32_t *buffer,
                              tessra_timestamp *timestamp, GError **error);
void parse_submit_buffer_json(const char *reply, size_t length, GError **error);

} // namespace tessra
