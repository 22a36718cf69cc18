// SPDX-License-Identifier: MIT
// The stream property reader, fed the way the stream list's callers feed it. The first byte
// chooses the type of the whole value (the right ones and some wrong ones) and whether it is
// read in normal form; the rest is the serialised value, which GVariant reads safely whatever
// it holds. Each value then goes through the type checks the callers make before they read:
// InterfacesAdded's parameters, the reply of GetManagedObjects, one entry of that reply, or
// the interfaces of one object, which the reader takes as they are.
//
// A stream kept has every field the stream list needs, is not a YCbCr stream, and was the one
// the stream-select callback saw.
#include "fuzz_support.h"
#include "glib_ptr.h"
#include "settings.h"
#include "stream.h"

#include <cstring>
#include <memory>

namespace {

const char *const types[] = {
    "a{sa{sv}}",
    "(oa{sa{sv}})",
    "(a{oa{sa{sv}}})",
    "{oa{sa{sv}}}",
    "a{oa{sa{sv}}}",
    "(a{sa{sv}})",
    "a{sa{ss}}",
    "a{sv}",
    "(oas)",
    "ay",
    "v",
    "a{ia{sv}}",
    "(a{sv}a{sv})",
    "aa{sv}",
    "(sa{sa{sv}})",
    "(oa{sa{sv}}b)",
};
constexpr uint8_t type_bits = 0x0f;
constexpr uint8_t normal_form = 0x10;
constexpr uint8_t install_select = 0x20;
constexpr uint8_t select_answer = 0x40;

struct Selected {
    bool asked = false;
    int camera, width, height, rotation, mirrored, type;
};
Selected selected;
bool answer = true;

int select_stream(int camera, int width, int height, int rotation, int mirrored, int type) {
    selected = {true, camera, width, height, rotation, mirrored, type};
    return answer ? 1 : 0;
}

void read_stream(const char *path, GVariant *interfaces) {
    selected.asked = false;
    std::unique_ptr<tessra::StreamRecord> record = tessra::get_stream_values(path, interfaces);
    const bool has_select = tessra::stored_settings().stream_select_cb != nullptr;
    if (!record)
        return;
    FUZZ_CHECK(record->stream_id != -1 && record->camera != -1 && record->width != -1 &&
               record->height != -1 && record->rotation != -1);
    FUZZ_CHECK(record->type != TESSRA_STREAM_YCBCR);
    FUZZ_CHECK(record->contexts.empty() && record->failed == 0);
    FUZZ_CHECK(record->swap == 0 || record->swap == 1);
    if (has_select) {
        FUZZ_CHECK(selected.asked && answer);
        FUZZ_CHECK(selected.camera == record->camera && selected.width == record->width &&
                   selected.height == record->height && selected.rotation == record->rotation &&
                   selected.mirrored == record->mirrored && selected.type == record->type);
    }
}

// The checks and reads of each caller; a value of another type is refused by all of them.
void read_as_callers_do(GVariant *value) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("a{sa{sv}}")))
        read_stream("/com/vorn/Graphics2/Stream/0", value);

    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
        const char *path = nullptr;
        GVariant *interfaces = nullptr;
        g_variant_get(value, "(&o@a{sa{sv}})", &path, &interfaces);
        tessra::VariantPtr owner(interfaces);
        read_stream(path, interfaces);
    }

    if (g_variant_is_of_type(value, G_VARIANT_TYPE("{oa{sa{sv}}}"))) {
        const char *path = nullptr;
        GVariant *interfaces = nullptr;
        g_variant_get(value, "{&o@a{sa{sv}}}", &path, &interfaces);
        tessra::VariantPtr owner(interfaces);
        read_stream(path, interfaces);
    }

    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) {
        tessra::VariantPtr objects(g_variant_get_child_value(value, 0));
        GVariantIter iter;
        g_variant_iter_init(&iter, objects.get());
        const char *path = nullptr;
        GVariant *interfaces = nullptr;
        while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
            tessra::VariantPtr owner(interfaces);
            read_stream(path, interfaces);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t choice = data[0];
    const char *type = types[choice & type_bits];
    if (!g_variant_type_string_is_valid(type))
        return 0;

    answer = (choice & select_answer) != 0;
    tessra::store_stream_select_callback((choice & install_select) != 0 ? select_stream : nullptr);

    // A copy of its own, so that a read past the serialised data is caught.
    const size_t length = size - 1;
    void *bytes = g_memdup2(data + 1, length);
    tessra::VariantPtr value(g_variant_ref_sink(
        g_variant_new_from_data(G_VARIANT_TYPE(type), bytes, length, FALSE, g_free, bytes)));
    if ((choice & normal_form) != 0)
        value.reset(g_variant_get_normal_form(value.get()));
    read_as_callers_do(value.get());
    tessra::store_stream_select_callback(nullptr);
    return 0;
}
