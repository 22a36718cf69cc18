// SPDX-License-Identifier: MIT
// The getSupportedVersions reply: any bytes the service may send, read into the 4-byte version
// field the library keeps, and into fields of other sizes.
#include "command_channel.h"
#include "fuzz_support.h"
#include "glib_ptr.h"

#include <cstring>

using tessra_fuzz::is_library_error;

namespace {

const char wrapper[] = "Failed to get supported versions, error on socket: ";

void parse_into(const char *reply, size_t field_size) {
    // A field of exactly field_size bytes, so that a write past it is caught.
    char *field = static_cast<char *>(g_malloc(field_size > 0 ? field_size : 1));
    std::memset(field, '#', field_size > 0 ? field_size : 1);
    tessra::ErrorPtr error;
    tessra::parse_get_supported_versions_response(reply, field, field_size, out(error));
    if (!error) {
        if (field_size > 0) {
            FUZZ_CHECK(std::memchr(field, '\0', field_size) != nullptr);
            FUZZ_CHECK(std::strlen(field) < field_size);
        }
    } else {
        FUZZ_CHECK(is_library_error(error.get(), TESSRA_ERROR_SERVICE, wrapper));
    }
    g_free(field);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tessra_fuzz::ReplyText reply(data, size);
    parse_into(reply.get(), tessra::version_size);
    parse_into(reply.get(), 1);
    parse_into(reply.get(), 0);
    return 0;
}
