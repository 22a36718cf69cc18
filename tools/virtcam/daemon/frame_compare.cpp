// SPDX-License-Identifier: MIT
// Comparison of a composed frame with a reference picture.
#include "frame_compare.h"

#include <cstring>

#include <cstdio>

#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tessra::virtcam {

namespace {

// Both accepted formats hold a pixel in one 32-bit word, which View::at depends on when it indexes
// a row. Null and surfaces that are not images are refused before their format is asked.
bool readable_format(cairo_surface_t *surface) {
    if (surface == nullptr || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE)
        return false;
    const cairo_format_t format = cairo_image_surface_get_format(surface);
    return format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24;
}

uint8_t unpremultiply(uint32_t c, uint32_t a) {
    // cairo stores colours multiplied by alpha; this undoes it, rounded to nearest. With c=64 and
    // a=128, (16320 + 64) / 128 gives 128. Alpha 0 is taken out first to avoid dividing by zero,
    // and the cap keeps a colour larger than its alpha within a byte.
    return static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + a / 2) / a));
}

// The pixels of an image surface, flushed once; empty for any other surface.
struct View {
    // Only borrows the surface, which has to outlive the View. A refused surface leaves the width
    // and height at 0, so at() answers Rgba() everywhere.
    explicit View(cairo_surface_t *surface) {
        if (!readable_format(surface))
            return;
        // Pending drawing has to reach memory before the data pointer is read.
        cairo_surface_flush(surface);
        data = cairo_image_surface_get_data(surface);
        stride = cairo_image_surface_get_stride(surface);
        width = cairo_image_surface_get_width(surface);
        height = cairo_image_surface_get_height(surface);
        opaque = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24;
    }
    Rgba at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height || data == nullptr)
            return Rgba();
        // Rows are `stride` bytes apart, which may be more than width * 4, so the row is found in
        // bytes and the pixel in words.
        uint32_t word =
            reinterpret_cast<const uint32_t *>(data + static_cast<size_t>(y) * stride)[x];
        // RGB24 leaves the top byte undefined; without this it would be read as a random alpha.
        if (opaque)
            word |= 0xFF000000u;
        const uint32_t a = word >> 24;
        Rgba p;
        p.a = static_cast<uint8_t>(a);
        p.r = unpremultiply((word >> 16) & 0xFF, a);
        p.g = unpremultiply((word >> 8) & 0xFF, a);
        p.b = unpremultiply(word & 0xFF, a);
        return p;
    }
    const unsigned char *data = nullptr;
    int stride = 0, width = 0, height = 0;
    bool opaque = false;
};

int largest_channel_difference(const Rgba &p, const Rgba &q) {
    // Alpha weighs as much as a colour: opaque black against a fully transparent pixel, which
    // reads as all zeros, gives 255.
    return std::max(
        {std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b), std::abs(p.a - q.a)});
}

} // namespace

SurfacePtr load_png(const std::string &path, GError **error) {
    // cairo says "out of memory" for a file that is not a PNG: look at the signature first.
    if (FILE *f = fopen(path.c_str(), "rb")) {
        static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        unsigned char head[8] = {};
        const size_t n = fread(head, 1, sizeof head, f);
        fclose(f);
        if (n != sizeof head || memcmp(head, kSignature, sizeof head) != 0) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                        "Cannot read the PNG file %s: it is not a PNG file", path.c_str());
            return SurfacePtr();
        }
    }
    SurfacePtr png(cairo_image_surface_create_from_png(path.c_str()));
    const cairo_status_t status = cairo_surface_status(png.get());
    if (status != CAIRO_STATUS_SUCCESS) {
        g_set_error(
            error, G_IO_ERROR,
            status == CAIRO_STATUS_FILE_NOT_FOUND ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_INVALID_DATA,
            "Cannot read the PNG file %s: %s", path.c_str(), cairo_status_to_string(status));
        return SurfacePtr();
    }
    // The caller always gets ARGB32, a format View can read; several of the others would be
    // refused and look like an empty picture.
    if (cairo_image_surface_get_format(png.get()) == CAIRO_FORMAT_ARGB32)
        return png;
    // Grey, 16-bit and opaque pictures come in other formats: painted into ARGB32.
    SurfacePtr argb(cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
                                               cairo_image_surface_get_width(png.get()),
                                               cairo_image_surface_get_height(png.get())));
    CairoPtr cr(cairo_create(argb.get()));
    // SOURCE copies the alpha along with the colour instead of blending the picture onto the
    // surface.
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr.get(), png.get(), 0, 0);
    cairo_paint(cr.get());
    // A context made on a failed surface carries that failure, so this one check covers creating
    // the surface as well as painting.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Cannot convert %s: %s", path.c_str(),
                    cairo_status_to_string(cairo_status(cr.get())));
        return SurfacePtr();
    }
    cairo_surface_flush(argb.get());
    return argb;
}

Rgba pixel_at(cairo_surface_t *surface, int x, int y) {
    return View(surface).at(x, y);
}

FrameComparison compare_frames(cairo_surface_t *frame, cairo_surface_t *reference, int tolerance) {
    const View f(frame), r(reference);
    FrameComparison c;
    c.width = f.width;
    c.height = f.height;
    c.reference_width = r.width;
    c.reference_height = r.height;
    // The counts stay 0 here, so a caller has to ask same_size() before it trusts `differing`.
    if (!c.same_size())
        return c;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const Rgba p = f.at(x, y);
            const Rgba q = r.at(x, y);
            const int difference = largest_channel_difference(p, q);
            // Updated before the tolerance test, so it also reports differences that are
            // tolerated.
            c.largest_difference = std::max(c.largest_difference, difference);
            if (difference <= tolerance)
                continue;
            // Rows run from the top and each from the left, so the first pixel kept is the
            // leftmost one of the topmost differing row. A difference equal to the tolerance never
            // gets here.
            if (c.differing++ == 0) {
                c.first_x = x;
                c.first_y = y;
                c.first_frame = p;
                c.first_reference = q;
            }
        }
    }
    return c;
}

SurfacePtr difference_image(cairo_surface_t *frame, cairo_surface_t *reference, int tolerance) {
    const View f(frame), r(reference);
    const int width = f.width;
    const int height = f.height;
    SurfacePtr out(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(out.get()) != CAIRO_STATUS_SUCCESS)
        return SurfacePtr();
    cairo_surface_flush(out.get());
    unsigned char *data = cairo_image_surface_get_data(out.get());
    const int stride = cairo_image_surface_get_stride(out.get());
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<uint32_t *>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const Rgba p = f.at(x, y);
            // The picture has the frame's size, so pixels beyond a smaller reference are marked
            // without being compared.
            const bool differs = x >= r.width || y >= r.height ||
                                 largest_channel_difference(p, r.at(x, y)) > tolerance;
            if (differs) {
                row[x] = 0xFFFF00FFu;
                continue;
            }
            // Over black, then a third of the brightness.
            auto dim = [&](uint8_t channel) {
                // 765 is 3 * 255: one 255 undoes the alpha scale and the 3 dims. An opaque 255
                // becomes 85, and the same channel at alpha 128 becomes 42.
                return (static_cast<uint32_t>(channel) * p.a) / 765;
            };
            // With alpha at 255 the premultiplied and plain values are the same, so the channels
            // go in as they are; at most 85 each, they cannot spill into a neighbour.
            row[x] = 0xFF000000u | dim(p.r) << 16 | dim(p.g) << 8 | dim(p.b);
        }
    }
    // The pixels were written behind cairo's back, so it has to be told before the surface is used
    // again.
    cairo_surface_mark_dirty(out.get());
    return out;
}

} // namespace tessra::virtcam
