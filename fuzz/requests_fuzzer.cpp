// SPDX-License-Identifier: MIT
// The request texts: the palette fragment from any palette, size and mask of changed entries,
// and the submitBuffer, getBuffer and getDefaultPalette requests around it. Whenever the
// version text is one that JSON carries unescaped, every request must parse back to the
// values that went in; the mask must be consumed as documented.
//
// Input: flags (1 byte), version length and 3 version bytes, overlay id, buffer, timestamp
// seconds and microseconds, palette size, mask, then 8 bytes per palette entry (red, green,
// blue, alpha, pixelate as a 32-bit number).
#include "command_channel.h"
#include "fuzz_support.h"
#include "glib_ptr.h"

#include <jansson.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint8_t with_timestamp = 1;
constexpr uint8_t with_palette = 2;
constexpr uint8_t null_palette = 4;
constexpr uint8_t timestamp_request = 8;
constexpr size_t most_entries = 256;

// Printable ASCII without the quote and the backslash: what a JSON string holds as it is.
bool is_plain_json_text(const char *text) {
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < 0x20 || *c > 0x7e || *c == '"' || *c == '\\')
            return false;
    }
    return true;
}

bool has_integer(const json_t *object, const char *key, json_int_t expected) {
    const json_t *member = json_object_get(object, key);
    return json_is_integer(member) && json_integer_value(member) == expected;
}

bool has_string(const json_t *object, const char *key, const char *expected) {
    const json_t *member = json_object_get(object, key);
    return json_is_string(member) && std::strcmp(json_string_value(member), expected) == 0;
}

// The common members of every request but getSupportedVersions.
const json_t *check_envelope(const json_t *root, const char *version, const char *method) {
    FUZZ_CHECK(json_is_object(root));
    FUZZ_CHECK(has_string(root, "apiVersion", version));
    FUZZ_CHECK(has_string(root, "method", method));
    FUZZ_CHECK(has_string(root, "context", "1234"));
    const json_t *params = json_object_get(root, "params");
    FUZZ_CHECK(json_is_object(params));
    return params;
}

void check_palette(const json_t *palette, const std::vector<tessra_palette_color> &entries,
                   const std::vector<int32_t> &sent) {
    FUZZ_CHECK(json_is_object(palette));
    FUZZ_CHECK(json_object_size(palette) == sent.size());
    for (int32_t index : sent) {
        const std::string key = std::to_string(index);
        const json_t *entry = json_object_get(palette, key.c_str());
        const tessra_palette_color &color = entries[static_cast<size_t>(index)];
        FUZZ_CHECK(json_is_object(entry));
        FUZZ_CHECK(has_integer(entry, "a", color.alpha));
        FUZZ_CHECK(has_integer(entry, "r", color.red));
        FUZZ_CHECK(has_integer(entry, "g", color.green));
        FUZZ_CHECK(has_integer(entry, "b", color.blue));
        const json_t *pixelate = json_object_get(entry, "pixelate");
        FUZZ_CHECK(json_is_boolean(pixelate));
        FUZZ_CHECK(json_is_true(pixelate) == (color.pixelate != 0));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tessra_fuzz::FieldReader input(data, size);
    const auto flags = input.take<uint8_t>();
    const auto version_length = static_cast<size_t>(input.take<uint8_t>() % tessra::version_size);
    char version[tessra::version_size] = {};
    for (size_t i = 0; i < tessra::version_size - 1; ++i) {
        const auto c = static_cast<char>(input.take<uint8_t>());
        if (i < version_length)
            version[i] = c;
    }
    const auto service_id = input.take<int32_t>();
    const auto buffer = input.take<int32_t>();
    tessra_timestamp timestamp;
    timestamp.sec = input.take<int64_t>();
    timestamp.usec = input.take<int64_t>();
    auto palette_size = input.take<int32_t>();
    const auto mask = input.take<uint64_t>();

    std::vector<tessra_palette_color> entries;
    while (input.rest_size() > 0 && entries.size() < most_entries) {
        tessra_palette_color color;
        color.red = input.take<uint8_t>();
        color.green = input.take<uint8_t>();
        color.blue = input.take<uint8_t>();
        color.alpha = input.take<uint8_t>();
        color.pixelate = input.take<int32_t>();
        entries.push_back(color);
    }
    // The caller's palette holds `palette_size` entries: never claim more than there are.
    if (palette_size > static_cast<int32_t>(entries.size()))
        palette_size = static_cast<int32_t>(entries.size());
    // A copy of exactly that many entries, so that a read past the palette is caught.
    const size_t held = palette_size > 0 ? static_cast<size_t>(palette_size) : 0;
    std::unique_ptr<tessra_palette_color, tessra::GFreeDeleter> palette(
        g_new0(tessra_palette_color, held > 0 ? held : 1));
    if (held > 0)
        std::memcpy(palette.get(), entries.data(), held * sizeof(tessra_palette_color));
    const tessra_palette_color *given = (flags & null_palette) != 0 ? nullptr : palette.get();

    uint64_t consumed = mask;
    tessra::CharPtr palette_fragment(
        tessra::build_palette_fragment(given, palette_size, &consumed));
    FUZZ_CHECK(palette_fragment);
    FUZZ_CHECK(g_str_has_prefix(palette_fragment.get(), ",       \"palette\":       {"));
    FUZZ_CHECK(g_str_has_suffix(palette_fragment.get(), "}"));

    // The entries to be sent: the set bits of the mask below the palette's size.
    std::vector<int32_t> sent;
    if (given != nullptr) {
        for (int32_t i = 0; i < palette_size && i < 64; ++i) {
            if ((mask >> i & 1u) != 0)
                sent.push_back(i);
        }
        uint64_t left = mask;
        if (palette_size >= 64)
            left = 0;
        else if (palette_size > 0)
            left = mask >> palette_size;
        FUZZ_CHECK(consumed == left);
    }

    tessra::CharPtr timestamp_fragment(tessra::build_timestamp_fragment(timestamp));
    FUZZ_CHECK(timestamp_fragment);
    tessra::CharPtr submit(tessra::build_submit_buffer_request(
        version, service_id, buffer,
        (flags & with_timestamp) != 0 ? timestamp_fragment.get() : nullptr,
        (flags & with_palette) != 0 ? palette_fragment.get() : nullptr));
    FUZZ_CHECK(submit);
    tessra::CharPtr get_buffer(
        tessra::build_get_buffer_request(version, service_id, (flags & timestamp_request) != 0));
    FUZZ_CHECK(get_buffer);
    tessra::CharPtr default_palette(tessra::build_get_default_palette_request(version));
    FUZZ_CHECK(default_palette);

    if (!is_plain_json_text(version))
        return 0;

    tessra::JsonPtr submit_root(json_loads(submit.get(), 0, nullptr));
    const json_t *params = check_envelope(submit_root.get(), version, "submitBuffer");
    FUZZ_CHECK(has_integer(params, "overlayId", service_id));
    FUZZ_CHECK(has_integer(params, "buffer", buffer));
    const json_t *frame_time = json_object_get(params, "timestamp");
    if ((flags & with_timestamp) != 0) {
        FUZZ_CHECK(json_is_object(frame_time));
        FUZZ_CHECK(has_integer(frame_time, "sec", timestamp.sec));
        FUZZ_CHECK(has_integer(frame_time, "usec", timestamp.usec));
    } else {
        FUZZ_CHECK(frame_time == nullptr);
    }
    if ((flags & with_palette) != 0)
        check_palette(json_object_get(params, "palette"), entries, sent);
    else
        FUZZ_CHECK(json_object_get(params, "palette") == nullptr);

    tessra::JsonPtr get_buffer_root(json_loads(get_buffer.get(), 0, nullptr));
    params = check_envelope(get_buffer_root.get(), version, "getBuffer");
    FUZZ_CHECK(has_integer(params, "overlayId", service_id));
    const json_t *asked = json_object_get(params, "timestamp");
    if ((flags & timestamp_request) != 0)
        FUZZ_CHECK(json_is_object(asked) && json_object_size(asked) == 0);
    else
        FUZZ_CHECK(asked == nullptr);

    tessra::JsonPtr palette_root(json_loads(default_palette.get(), 0, nullptr));
    params = check_envelope(palette_root.get(), version, "getDefaultPalette");
    FUZZ_CHECK(json_object_size(params) == 0);
    return 0;
}
