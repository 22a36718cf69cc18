// SPDX-License-Identifier: MIT
// The getBuffer reply, read both ways the library reads it: with the frame timestamp the synced
// render callback needs, and without. A reply good with a timestamp is good without one and
// names the same buffer.
#include "command_channel.h"
#include "fuzz_support.h"
#include "glib_ptr.h"

using tessra_fuzz::is_library_error;

namespace {

const char wrapper[] = "Failed to get buffer handle: ";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tessra_fuzz::ReplyText reply(data, size);

    int32_t plain_buffer = -1;
    tessra::ErrorPtr plain_error;
    tessra::parse_get_buffer_response(reply.get(), &plain_buffer, nullptr, out(plain_error));
    if (plain_error)
        FUZZ_CHECK(is_library_error(plain_error.get(), TESSRA_ERROR_SERVICE, wrapper));

    int32_t timed_buffer = -1;
    tessra_timestamp timestamp = {-1, -1};
    tessra::ErrorPtr timed_error;
    tessra::parse_get_buffer_response(reply.get(), &timed_buffer, &timestamp, out(timed_error));
    if (timed_error) {
        FUZZ_CHECK(is_library_error(timed_error.get(), TESSRA_ERROR_SERVICE, wrapper));
    } else {
        FUZZ_CHECK(!plain_error);
        FUZZ_CHECK(timed_buffer == plain_buffer);
    }
    return 0;
}
