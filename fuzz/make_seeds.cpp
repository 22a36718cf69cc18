// SPDX-License-Identifier: MIT
// Writes the binary seed inputs of the fuzz targets into a corpus folder (fuzz/corpus): the
// stream properties of the virtual camera as GVariant data, and packed arguments of the size,
// position and request targets at and past their limits. The text seeds (replies) are kept
// as they are written by hand.
//
//   fuzz_make_seeds fuzz/corpus
#include <glib.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Set once by main() before the first seed is written; write_seed() puts it in front of each path.
std::string corpus;

// Stores one input as corpus/target/name, creating the target's folder when it is not there yet. A
// file of the same name is replaced, so a second run into the same folder refreshes the seeds, and
// two seeds of one target need different names.
void write_seed(const char *target, const char *name, const std::vector<uint8_t> &bytes) {
    const std::string folder = corpus + "/" + target;
    g_mkdir_with_parents(folder.c_str(), 0755);
    const std::string path = folder + "/" + name;
    GError *error = nullptr;
    // The length is passed because the inputs are binary: a zero byte in the middle must not end
    // the file. A failed write is reported, and the run goes on with the next seed.
    if (!g_file_set_contents(path.c_str(), reinterpret_cast<const char *>(bytes.data()),
                             static_cast<gssize>(bytes.size()), &error)) {
        std::fprintf(stderr, "%s\n", error->message);
        g_error_free(error);
    }
}

// Packs little-endian fields one after the other.
class Packer {
public:
    // The argument's type decides how many bytes are written, so a field whose expression has
    // another type shifts everything behind it. add() returns the packer itself so that calls
    // chain in field order.
    template <typename T>
    Packer &add(T value) {
        uint8_t raw[sizeof(T)];
        // Copies the value in the machine's own byte order, as FieldReader::take() does when it
        // reads a field back. Fields follow one another without padding.
        std::memcpy(raw, &value, sizeof(T));
        bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
        return *this;
    }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// ---------------------------------------------------------------------------------------
// Stream properties: the first byte picks the value's type (0: the interfaces of one object,
// 1: InterfacesAdded, 2: GetManagedObjects, 3: one of its entries), 0x10 asks for the normal
// form, 0x20 installs a stream-select callback and 0x40 makes it say yes.

struct Stream {
    // The seeds below fill this struct by position, so the order of the members matters. The
    // strings are literals and are not owned.
    int32_t id;
    const char *camera;
    const char *resolution;
    int32_t rotation;
    const char *type;
    int32_t mirror;
    bool swap;
};

// Builds the a{sv} property dictionary of one stream. The result is a floating reference, which
// the container or write_variant() that receives it takes over; nothing here is to be unreferenced
// by the caller.
GVariant *properties_of(const Stream &s) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "Stream", g_variant_new_int32(s.id));
    g_variant_builder_add(&props, "{sv}", "Camera", g_variant_new_string(s.camera));
    g_variant_builder_add(&props, "{sv}", "Resolution", g_variant_new_string(s.resolution));
    g_variant_builder_add(&props, "{sv}", "Rotation", g_variant_new_int32(s.rotation));
    g_variant_builder_add(&props, "{sv}", "Type", g_variant_new_string(s.type));
    // An int32 although it reads like a flag, while the swap property below is a real boolean. The
    // wrong_types seed exchanges these two types.
    g_variant_builder_add(&props, "{sv}", "MirrorEnabled", g_variant_new_int32(s.mirror));
    g_variant_builder_add(&props, "{sv}", "Q7ARGBSwap", g_variant_new_boolean(s.swap));
    return g_variant_builder_end(&props);
}

// Wraps the properties as the only interface of an object. The @ in the format inserts the given
// variant as it is and consumes its floating reference, so each call needs a freshly built
// dictionary.
GVariant *interfaces_of(GVariant *properties) {
    GVariantBuilder ifaces;
    g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&ifaces, "{s@a{sv}}", "com.vorn.Graphics2.Stream", properties);
    return g_variant_builder_end(&ifaces);
}

// Returns a string by value. Calling c_str() on the temporary inside an argument list works
// because it lives until the whole expression ends, and GVariant copies the text.
std::string path_of(int32_t id) {
    return "/com/vorn/Graphics2/Stream/" + std::to_string(id);
}

// Takes ownership of a floating value, writes it behind the choice byte and releases it. The
// choice combines type and flags: 0x13 is type 3 with 0x10 for the normal form, 0x60 is type 0
// with a callback (0x20) that says yes (0x40).
void write_variant(const char *name, uint8_t choice, GVariant *value) {
    g_variant_ref_sink(value);
    // The data as GVariant keeps it, aligned, then after the choice byte.
    const auto *data = static_cast<const uint8_t *>(g_variant_get_data(value));
    // The braces make a vector of one element holding choice; parentheses would make one of choice
    // zero bytes.
    std::vector<uint8_t> bytes{choice};
    bytes.insert(bytes.end(), data, data + g_variant_get_size(value));
    write_seed("stream_values", name, bytes);
    // The serialised data belongs to the variant, so it is released only after the bytes have been
    // copied and written.
    g_variant_unref(value);
}

void stream_seeds() {
    // The virtual camera's streams.
    const Stream streams[] = {{0, "1", "1920x1080", 0, "h264", 0, false},
                              {1, "1", "1280x720", 0, "jpeg", 0, false},
                              {2, "2", "640x480", 0, "h264", 0, true},
                              {3, "1", "1920x1080", 0, "ycbcr", 0, false}};
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    for (const Stream &s : streams) {
        const std::string path = path_of(s.id);
        g_variant_builder_add(&objects, "{o@a{sa{sv}}}", path.c_str(),
                              interfaces_of(properties_of(s)));
    }
    // The outer parentheses make a tuple with one member, because D-Bus replies carry their values
    // in a tuple.
    write_variant("managed_objects", 0x02,
                  g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&objects)));
    write_variant("interfaces", 0x00, interfaces_of(properties_of(streams[0])));
    write_variant("interfaces_selected", 0x60, interfaces_of(properties_of(streams[2])));
    // Callback installed (0x20) but without 0x40, so it does not accept the stream.
    write_variant("interfaces_refused", 0x20, interfaces_of(properties_of(streams[1])));
    write_variant("interfaces_added", 0x01,
                  g_variant_new("(o@a{sa{sv}})", path_of(1).c_str(),
                                interfaces_of(properties_of(streams[1]))));
    write_variant("object_entry", 0x13,
                  g_variant_new_dict_entry(g_variant_new_object_path(path_of(2).c_str()),
                                           interfaces_of(properties_of(streams[2]))));
    write_variant("ycbcr", 0x00, interfaces_of(properties_of(streams[3])));
    write_variant("quad", 0x00,
                  interfaces_of(properties_of({7, "quad", "3840x2160", 90, "vout", 1, false})));
    write_variant("resolution_without_x", 0x00,
                  interfaces_of(properties_of({4, "1", "1920", 0, "h265", 0, false})));
    // Both 99999999999 values exceed the int32 range, the width is negative, and id and rotation
    // sit at opposite ends of int32.
    write_variant("extreme_numbers", 0x00,
                  interfaces_of(properties_of(
                      {INT32_MAX, "99999999999", "-1x99999999999", INT32_MIN, "other", -1, true})));

    // Keys of the wrong types, an unknown key, and an empty property list.
    GVariantBuilder odd;
    // Each key that properties_of() writes appears here with a different type, down to Rotation as
    // uint32 instead of int32. Brightness is the unknown key.
    g_variant_builder_init(&odd, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&odd, "{sv}", "Stream", g_variant_new_string("5"));
    g_variant_builder_add(&odd, "{sv}", "Camera", g_variant_new_int32(1));
    g_variant_builder_add(&odd, "{sv}", "Resolution", g_variant_new_int32(1920));
    g_variant_builder_add(&odd, "{sv}", "Rotation", g_variant_new_uint32(0));
    g_variant_builder_add(&odd, "{sv}", "Type", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&odd, "{sv}", "MirrorEnabled", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&odd, "{sv}", "Q7ARGBSwap", g_variant_new_int32(1));
    g_variant_builder_add(&odd, "{sv}", "Brightness", g_variant_new_double(0.5));
    write_variant("wrong_types", 0x00, interfaces_of(g_variant_builder_end(&odd)));
    // An array without children cannot derive its type, so the entry type must be given.
    write_variant("no_properties", 0x00,
                  interfaces_of(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    // An empty array serialises to no bytes at all, which leaves a seed of just the choice byte.
    write_variant("no_interfaces", 0x00,
                  g_variant_new_array(G_VARIANT_TYPE("{sa{sv}}"), nullptr, 0));
    // A value of another type altogether: the removal signal's parameters.
    const char *removed[] = {"com.vorn.Graphics2.Stream"};
    write_variant("interfaces_removed", 0x08,
                  g_variant_new("(o@as)", path_of(1).c_str(), g_variant_new_strv(removed, 1)));
}

// ---------------------------------------------------------------------------------------
// Sizes: colour space, scale flag, factor, width, height.

void size_seed(const char *name, int32_t color_space, bool scale, double factor, int32_t width,
               int32_t height) {
    Packer p;
    // Gives 21 bytes: 4 + 1 + 8 + 4 + 4. The explicit uint8_t is needed because the conditional
    // yields an int, which would take four bytes.
    p.add(color_space).add<uint8_t>(scale ? 1 : 0).add(factor).add(width).add(height);
    write_seed("size_for_stream", name, p.bytes());
}

void size_seeds() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 33 is one past a multiple of 32, and the 31 below is one short of it, so both sizes need
    // rounding.
    size_seed("palette1_33", 2, false, 1.0, 33, 33);
    size_seed("palette4_31", 1, false, 1.0, 31, 2);
    size_seed("argb_3", 0, false, 1.0, 3, 3);
    size_seed("palette4_8", 1, false, 1.0, 8, 8);
    size_seed("scaled_half", 0, true, 0.5, 256, 256);
    // 256 * 2/3 is about 170.67, so scaling gives no whole number, unlike the 128 of the seed
    // above.
    size_seed("scaled_two_thirds", 0, true, 400.0 / 600.0, 256, 256);
    size_seed("undefined", 3, false, 1.0, 100, 100);
    size_seed("unknown_space", 77, false, 1.0, 101, 99);
    size_seed("negative_space", -1, true, 2.0, 5, 5);
    size_seed("zero_width", 0, false, 1.0, 0, 10);
    size_seed("negative_height", 0, false, 1.0, 10, -10);
    size_seed("largest", 0, false, 1.0, INT32_MAX, INT32_MAX);
    size_seed("largest_unrounded", 77, false, 1.0, INT32_MAX, 1);
    // Each side fits in an int32, but the product is 2^32, one more than 32 unsigned bits can
    // hold.
    size_seed("pixels_at_limit", 0, false, 1.0, 65536, 65536);
    size_seed("scaled_infinite", 0, true, inf, 10, 10);
    size_seed("scaled_negative_infinite", 0, true, -inf, 10, 10);
    size_seed("scaled_nan", 1, true, nan, 10, 10);
    // The smallest positive double: even multiplied by INT32_MAX it stays far below one pixel.
    size_seed("scaled_denormal", 2, true, 4.9e-324, INT32_MAX, INT32_MAX);
    size_seed("scaled_negative_zero", 0, true, -0.0, 10, 10);
    size_seed("scaled_huge", 0, true, 1e308, 1, 1);
    size_seed("scaled_below_one", 0, true, 0.001, 10, 10);
}

// ---------------------------------------------------------------------------------------
// Positions: position type, x, y.

void position_seed(const char *name, int32_t pos_type, float x, float y) {
    Packer p;
    p.add(pos_type).add(x).add(y);
    write_seed("position_text", name, p.bytes());
}

void position_seeds() {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    position_seed("topleft", 0, 0.0f, 0.0f);
    position_seed("topright", 1, 0.5f, 0.5f);
    position_seed("bottomleft", 2, 0.0f, 0.0f);
    position_seed("bottomright", 3, -1.0f, 1.0f);
    position_seed("relative", 4, -0.25f, 0.75f);
    position_seed("relative_limits", 4, -1.0f, 1.0f);
    // Negative zero equals zero but keeps its sign when printed, and 1e-7 vanishes in text with
    // six decimals.
    position_seed("relative_negative_zero", 4, -0.0f, 1e-7f);
    position_seed("relative_nan", 4, nan, -nan);
    position_seed("relative_infinite", 4, inf, -inf);
    position_seed("relative_denormal", 4, 1.4e-45f, -1.4e-45f);
    position_seed("relative_large", 4, 123456.789f, -9999999.0f);
    position_seed("relative_largest", 4, FLT_MAX, -FLT_MAX);
    position_seed("pixels", 5, 640.0f, 480.0f);
    // Truncation and rounding differ here: 0.99 becomes 0 or 1, and 1919.5 becomes 1919 or 1920.
    position_seed("pixels_fraction", 5, 0.99f, 1919.5f);
    position_seed("pixels_largest", 5, FLT_MAX, -FLT_MAX);
    position_seed("pixels_nan", 5, nan, inf);
    // 6 and the -1 below lie just outside the types 0 to 5 that the other seeds use.
    position_seed("unknown_type", 6, 0.5f, 0.5f);
    position_seed("negative_type", -1, 0.5f, 0.5f);
}

// ---------------------------------------------------------------------------------------
// Requests: flags, version, overlay id, buffer, timestamp, palette size, mask, entries.

struct Entry {
    // Packed as eight bytes, four for the colour and four for pixelate.
    uint8_t red, green, blue, alpha;
    int32_t pixelate;
};

// The fixed part is 41 bytes and each entry adds 8, so a 16-entry palette gives 169 bytes. size is
// packed as given and need not match the number of entries, which lets a seed disagree with
// itself.
void request_seed(const char *name, uint8_t flags, const char *version, int32_t overlay_id,
                  int32_t buffer, int64_t sec, int64_t usec, int32_t size, uint64_t mask,
                  const std::vector<Entry> &entries) {
    Packer p;
    p.add(flags).add(static_cast<uint8_t>(std::strlen(version)));
    // The version takes three bytes whatever its length, padded with zeros, so the fields after it
    // keep their offsets. The length byte before it tells how many count.
    for (size_t i = 0; i < 3; ++i)
        p.add(static_cast<uint8_t>(i < std::strlen(version) ? version[i] : 0));
    p.add(overlay_id).add(buffer).add(sec).add(usec).add(size).add(mask);
    for (const Entry &e : entries)
        p.add(e.red).add(e.green).add(e.blue).add(e.alpha).add(e.pixelate);
    write_seed("requests", name, p.bytes());
}

void request_seeds() {
    // The virtual camera's default palette.
    const std::vector<Entry> palette = {
        {0, 0, 0, 0, 0},         {0, 0, 0, 255, 0},     {255, 255, 255, 255, 0},
        {255, 0, 0, 255, 0},     {0, 255, 0, 255, 0},   {0, 0, 255, 255, 0},
        {255, 255, 0, 255, 0},   {0, 255, 255, 255, 0}, {255, 0, 255, 255, 0},
        {128, 128, 128, 255, 0}, {64, 64, 64, 255, 0},  {255, 165, 0, 255, 0},
        {128, 0, 0, 255, 0},     {0, 128, 0, 255, 0},   {0, 0, 128, 255, 0},
        {0, 0, 0, 255, 1}};
    // Mask 0x9 has bits 0 and 3 set, which select the transparent entry and the red one.
    request_seed("submit_two_entries", 0x03, "1.2", 1, 0, 1700000000, 40000, 16, 0x9, palette);
    request_seed("submit_plain", 0x00, "1.0", 7, 3, 0, 0, 16, 0, palette);
    request_seed("submit_all_entries", 0x0b, "1.1", INT32_MAX, INT32_MIN, INT64_MIN, INT64_MAX, 16,
                 UINT64_MAX, palette);
    std::vector<Entry> large(64, Entry{1, 2, 3, 4, -1});
    // The shift needs a 64-bit operand, as an int cannot be shifted by 63. The bit selects the
    // last of the 64 entries.
    request_seed("mask_bit_63", 0x02, "1.2", 1, 1, -1, -1, 64, uint64_t{1} << 63, large);
    // Bits 4 to 7 are set while size is 4, so each selected entry lies past the stated size.
    request_seed("mask_past_size", 0x02, "1.2", 1, 1, 0, 0, 4, 0xf0, palette);
    request_seed("size_zero", 0x02, "1.2", 1, 1, 0, 0, 0, 0xff, palette);
    request_seed("size_negative", 0x02, "1.2", 1, 1, 0, 0, -5, 0xff, palette);
    request_seed("null_palette", 0x06, "1.2", 1, 1, 0, 0, 16, 0xff, palette);
    request_seed("empty_version", 0x0b, "", 0, 0, 0, 0, 16, 1, palette);
    // A double quote ends a JSON string unless it is escaped.
    request_seed("quoted_version", 0x03, "1\"2", 1, 1, 0, 0, 16, 1, palette);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    // Must precede the four calls, which all build their paths from it.
    corpus = argv[1];
    stream_seeds();
    size_seeds();
    position_seeds();
    request_seeds();
    return 0;
}
