// SPDX-License-Identifier: MIT
#include "image.h"

#include "buffers.h"

namespace tessra::virtcam {

// Gives a pixel format its report name, "unknown" for a value outside the enum, and picks the
// shared source over the stored buffer for an image's pixels.
const char *pixel_format_name(PixelFormat format) {
    switch (format) {
    case PixelFormat::Argb32:
        return "argb32";
    case PixelFormat::Palette4:
        return "palette4";
    case PixelFormat::Palette1:
        return "palette1";
    }
    return "unknown";
}

const std::vector<uint8_t> &OverlayImage::bytes() const {
    return source ? source->bytes() : pixels;
}

} // namespace tessra::virtcam
