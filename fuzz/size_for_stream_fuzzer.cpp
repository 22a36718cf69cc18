// SPDX-License-Identifier: MIT
// The size a pair is drawn at, from any colour space, scale flag, factor (NaN, infinities and
// denormals included) and size the adjustment callback may leave. A size that is accepted is at
// least 1 by 1, a multiple of the colour space's steps, at least the size asked for (rounding
// only goes up), and its pixel count fits in 32 bits; a size that is refused is left as it was.
//
// Input: colour space (32 bits), scale flag (1 byte), factor (a double), width, height.
#include "fuzz_support.h"
#include "glib_ptr.h"
#include "redraw.h"

#include <cmath>
#include <cstring>

using tessra_fuzz::is_library_error;

namespace {

struct Steps {
    int32_t width;
    int32_t height;
};

// The rounding steps of a colour space; 1 for the spaces that are not rounded.
Steps steps_of(tessra_color_space color_space) {
    switch (color_space) {
    case TESSRA_CS_ARGB32:
        return {2, 2};
    case TESSRA_CS_PALETTE_4BIT:
        return {8, 2};
    case TESSRA_CS_PALETTE_1BIT:
        return {32, 32};
    default:
        return {1, 1};
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tessra_fuzz::FieldReader input(data, size);
    const auto color_space = static_cast<tessra_color_space>(input.take<int32_t>());
    const bool scale = (input.take<uint8_t>() & 1u) != 0;
    const auto factor = input.take<double>();
    const auto asked_width = input.take<int32_t>();
    const auto asked_height = input.take<int32_t>();

    int32_t width = asked_width;
    int32_t height = asked_height;
    tessra::ErrorPtr pair_error;
    const bool accepted =
        tessra::size_for_stream(color_space, scale, factor, &width, &height, out(pair_error));

    if (!accepted) {
        FUZZ_CHECK(is_library_error(pair_error.get(), TESSRA_ERROR_OVERLAY_SIZE,
                                    "Invalid overlay size: "));
        FUZZ_CHECK(width == asked_width && height == asked_height);
        return 0;
    }

    FUZZ_CHECK(asked_width >= 1 && asked_height >= 1);
    if (color_space == TESSRA_CS_UNDEFINED) {
        FUZZ_CHECK(is_library_error(pair_error.get(), TESSRA_ERROR_INVALID_ARGUMENT,
                                    "Undefined colorspace"));
    } else {
        FUZZ_CHECK(!pair_error);
    }

    FUZZ_CHECK(width >= 1 && height >= 1);
    const Steps steps = steps_of(color_space);
    FUZZ_CHECK(width % steps.width == 0 && height % steps.height == 0);
    FUZZ_CHECK(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= UINT32_MAX);

    // The size before rounding: the one asked for, or that scaled and truncated towards zero.
    double scaled_width = asked_width;
    double scaled_height = asked_height;
    if (scale) {
        scaled_width = std::trunc(asked_width * factor);
        scaled_height = std::trunc(asked_height * factor);
    }
    FUZZ_CHECK(width >= scaled_width && width - scaled_width < steps.width);
    FUZZ_CHECK(height >= scaled_height && height - scaled_height < steps.height);
    return 0;
}
