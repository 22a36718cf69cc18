// SPDX-License-Identifier: MIT
// The encoder's errors come back through longjmp, so the part that calls it holds nothing
// that needs a destructor.
#include "jpeg.h"

#include <glib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace tessra::virtcam {

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
};

void on_error(j_common_ptr info) {
    longjmp(reinterpret_cast<ErrorManager *>(info->err)->jump, 1);
}

void on_message(j_common_ptr) {} // warnings: nothing for the live view to say

// The encoder proper; the JPEG bytes in `*data` (malloc'd, the caller frees), or false.
bool encode(const unsigned char *pixels, int width, int height, int stride, int quality,
            unsigned char **data, unsigned long *size) {
    jpeg_compress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = on_error;
    errors.base.output_message = on_message;
    *data = nullptr;
    *size = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        free(*data);
        *data = nullptr;
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, data, size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    // Cairo's ARGB32 is a native-endian word: bytes B,G,R,A on a little-endian machine.
    info.in_color_space = G_BYTE_ORDER == G_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    for (int i = 0; i < info.num_components; ++i) {
        info.comp_info[i].h_samp_factor = 1;
        info.comp_info[i].v_samp_factor = 1;
    }
    info.dct_method = JDCT_IFAST;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<size_t>(info.next_scanline) *
                                                         static_cast<size_t>(stride));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

bool encode_jpeg(cairo_surface_t *surface, int quality, std::string &out) {
    if (!surface || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32)
        return false;
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const unsigned char *pixels = cairo_image_surface_get_data(surface);
    if (!pixels || width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION ||
        height > JPEG_MAX_DIMENSION)
        return false;
    unsigned char *data = nullptr;
    unsigned long size = 0;
    if (!encode(pixels, width, height, cairo_image_surface_get_stride(surface),
                quality < 1     ? 1
                : quality > 100 ? 100
                                : quality,
                &data, &size))
        return false;
    out.append(reinterpret_cast<const char *>(data), size);
    free(data);
    return true;
}

} // namespace tessra::virtcam
