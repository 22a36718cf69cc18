// SPDX-License-Identifier: MIT
// The "Position" text from any position type and any x and y (NaN, infinities and denormals
// included) that the adjustment callback may leave: always a short text, the corner names for
// the corners, whole source pixels for TESSRA_POS_SOURCE_PIXELS, and for the relative position
// two numbers in the C locale that name x and y to six decimals.
//
// Input: position type (32 bits), x and y (floats).
#include "fuzz_support.h"
#include "glib_ptr.h"
#include "numeric.h"
#include "overlay.h"

#include <cmath>
#include <cstring>

namespace {

// The longest text: two floats printed with "%f" (sign, 39 digits, point and 6 decimals).
constexpr size_t longest_text = 2 * 47 + 1;

// Reads one number of the text up to `end`, which must be where the number stops.
double read_number(const char *text, const char *end) {
    char *stop = nullptr;
    const double value = g_ascii_strtod(text, &stop);
    FUZZ_CHECK(stop == end);
    return value;
}

gint64 read_integer(const char *text, const char *end) {
    char *stop = nullptr;
    const gint64 value = g_ascii_strtoll(text, &stop, 10);
    FUZZ_CHECK(stop == end);
    return value;
}

void check_number(const char *text, const char *end, float expected) {
    if (std::isnan(expected)) {
        FUZZ_CHECK(std::isnan(read_number(text, end)));
        return;
    }
    const double value = read_number(text, end);
    if (std::isinf(expected)) {
        FUZZ_CHECK(value == static_cast<double>(expected));
        return;
    }
    // "%f" keeps six decimals; a float above 2^24 is a whole number, printed in full.
    FUZZ_CHECK(std::fabs(value - static_cast<double>(expected)) <= 0.5e-6 + 1e-9);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tessra_fuzz::FieldReader input(data, size);
    const auto pos_type = static_cast<tessra_pos_type>(input.take<int32_t>());
    const auto x = input.take<float>();
    const auto y = input.take<float>();

    tessra::CharPtr text(tessra::overlay_position_text(pos_type, x, y));
    FUZZ_CHECK(text);
    const size_t length = std::strlen(text.get());
    FUZZ_CHECK(length > 0 && length <= longest_text);

    switch (pos_type) {
    case TESSRA_POS_TOPLEFT:
        FUZZ_CHECK(std::strcmp(text.get(), "topleft") == 0);
        return 0;
    case TESSRA_POS_TOPRIGHT:
        FUZZ_CHECK(std::strcmp(text.get(), "topright") == 0);
        return 0;
    case TESSRA_POS_BOTTOMLEFT:
        FUZZ_CHECK(std::strcmp(text.get(), "bottomleft") == 0);
        return 0;
    case TESSRA_POS_BOTTOMRIGHT:
        FUZZ_CHECK(std::strcmp(text.get(), "bottomright") == 0);
        return 0;
    default:
        break;
    }

    // Two numbers joined by "x"; neither "%d" nor "%f" ever prints an "x" itself.
    const char *separator = std::strchr(text.get(), 'x');
    FUZZ_CHECK(separator != nullptr && separator != text.get());
    const char *end = text.get() + length;
    if (pos_type == TESSRA_POS_SOURCE_PIXELS) {
        FUZZ_CHECK(read_integer(text.get(), separator) == tessra::truncate_to_int32(x));
        FUZZ_CHECK(read_integer(separator + 1, end) == tessra::truncate_to_int32(y));
    } else if (pos_type == TESSRA_POS_RELATIVE) {
        check_number(text.get(), separator, x);
        check_number(separator + 1, end, y);
    } else {
        // Another type is sent as the relative position 0, 0.
        FUZZ_CHECK(std::strcmp(text.get(), "0.000000x0.000000") == 0);
    }
    return 0;
}
