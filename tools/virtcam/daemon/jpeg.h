// SPDX-License-Identifier: MIT
// JPEG encoding of a composed frame (libjpeg-turbo), for the live view.
#pragma once

#include <cairo.h>

#include <string>

namespace tessra::virtcam {

// Appends the JPEG file of an opaque CAIRO_FORMAT_ARGB32 surface to `out`: quality 1 to 100,
// no chroma subsampling (so that one pixel wide lines keep their colour). False, with `out`
// as it was, when the surface is not an ARGB32 image or the encoder fails.
bool encode_jpeg(cairo_surface_t *surface, int quality, std::string &out);

} // namespace tessra::virtcam
