// SPDX-License-Identifier: MIT
// The getDefaultPalette reply: on success the colours are exactly as many as the reply's
// palette has members, every one of them readable; on failure the out-parameters are left as
// they were.
#include "command_channel.h"
#include "fuzz_support.h"
#include "glib_ptr.h"

#include <jansson.h>

using tessra_fuzz::is_library_error;

namespace {

const char wrapper[] = "Failed to get the default palette, error: ";

// The number of members of "palette" in "data", read apart from the library.
size_t palette_members(const char *reply) {
    tessra::JsonPtr root(json_loads(reply, 0, nullptr));
    return json_object_size(json_object_get(json_object_get(root.get(), "data"), "palette"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tessra_fuzz::ReplyText reply(data, size);
    static tessra_palette_color untouched[1];
    tessra_palette_color *colors = untouched;
    int32_t count = -7;
    tessra::ErrorPtr error;
    tessra::parse_get_default_palette_response(reply.get(), &colors, &count, out(error));
    if (error) {
        FUZZ_CHECK(is_library_error(error.get(), TESSRA_ERROR_SERVICE, wrapper));
        FUZZ_CHECK(colors == untouched);
        FUZZ_CHECK(count == -7);
        return 0;
    }
    FUZZ_CHECK(colors != nullptr && colors != untouched);
    FUZZ_CHECK(count >= 1);
    FUZZ_CHECK(static_cast<size_t>(count) == palette_members(reply.get()));
    // Reads every entry, so that an array shorter than the count is caught.
    for (int32_t i = 0; i < count; ++i)
        FUZZ_CHECK(colors[i].pixelate == 0 || colors[i].pixelate == 1);
    g_free(colors);
    return 0;
}
