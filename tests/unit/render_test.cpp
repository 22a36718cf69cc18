// SPDX-License-Identifier: MIT
// The position texts and buffer sizes of service-side overlays, and the cairo and open
// backends drawing into a hand-made overlay context.
#include "backend.h"
#include "glib_ptr.h"
#include "overlay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tessra;

namespace {

// ctx.buffer.address points into the buffer member, so the two must stay together: a copied
// Context would still point at the storage of the one it was copied from. The tests build it in
// place and pass &c.ctx.
struct Context {
    OverlayContext ctx;
    std::vector<uint8_t> buffer;
    Context(tessra_color_space cs, int width, int height, bool swap) {
        ctx.color_space = cs;
        ctx.width = width;
        ctx.height = height;
        ctx.swap = swap ? 1 : 0;
        ctx.swap_routine = swap_routine_for(cs);
        ctx.buffer_size = overlay_buffer_size(cs, width, height);
        // Filled with 0xee so that a byte the backend leaves alone can be told from one it clears
        // to 0x00.
        buffer.assign(ctx.buffer_size, 0xee);
        ctx.buffer.address = buffer.data();
        // No backend is named in this call, so the tests run use_backend before they build a
        // Context.
        ctx.backend_data = backend_create_data(nullptr);
    }
};

// ASSERT_FALSE needs a void function, and a failure here ends only this helper, not the test that
// called it.
void use_backend(tessra_backend kind) {
    ErrorPtr error;
    select_backend({nullptr, nullptr, nullptr, kind}, out(error));
    ASSERT_FALSE(error);
}

} // namespace

// Relative positions print six decimals. Source pixels lose their fraction (100.9 gives 100) and
// stop at the int maximum for 1e20. The unknown type 6 must give zeros, not the 0.3 passed in.
TEST(OverlayTexts, PositionTextsAndBufferSizes) {
    struct {
        tessra_pos_type type;
        float x, y;
        const char *text;
    } positions[] = {
        {TESSRA_POS_TOPLEFT, 0.5f, 0.5f, "topleft"},
        {TESSRA_POS_TOPRIGHT, 0, 0, "topright"},
        {TESSRA_POS_BOTTOMLEFT, 0, 0, "bottomleft"},
        {TESSRA_POS_BOTTOMRIGHT, 0, 0, "bottomright"},
        {TESSRA_POS_RELATIVE, -0.5f, 0.25f, "-0.500000x0.250000"},
        {TESSRA_POS_RELATIVE, 1.0f, -1.0f, "1.000000x-1.000000"},
        {TESSRA_POS_SOURCE_PIXELS, 100.9f, 7.2f, "100x7"},
        {TESSRA_POS_SOURCE_PIXELS, 1e20f, 0.0f, "2147483647x0"},
        {static_cast<tessra_pos_type>(6), 0.3f, 0.3f, "0.000000x0.000000"},
    };
    for (const auto &p : positions) {
        CharPtr text(overlay_position_text(p.type, p.x, p.y));
        EXPECT_STREQ(text.get(), p.text);
    }
    // Two pixels share a byte at 4 bits and eight at 1 bit, so 32 * 16 / 2, 64 * 32 / 8 and 16 * 4
    // * 4 all come to 256.
    EXPECT_EQ(overlay_buffer_size(TESSRA_CS_PALETTE_4BIT, 32, 16), 256u);
    EXPECT_EQ(overlay_buffer_size(TESSRA_CS_PALETTE_1BIT, 64, 32), 256u);
    EXPECT_EQ(overlay_buffer_size(TESSRA_CS_ARGB32, 16, 4), 256u);
    // 65536 * 65536 * 4 is 2^34, which a 32-bit size could not hold.
    EXPECT_EQ(overlay_buffer_size(TESSRA_CS_ARGB32, 65536, 65536), 17179869184u);
}

TEST(CairoBackend, FourBitRowIsHalfAsWideAndScaled) {
    use_backend(TESSRA_BACKEND_CAIRO);
    Context c(TESSRA_CS_PALETTE_4BIT, 64, 2, false);
    ErrorPtr error;
    auto *cr = static_cast<cairo_t *>(backend_pre_render(&c.ctx, c.ctx.buffer, 1.0, out(error)));
    ASSERT_FALSE(error);
    ASSERT_NE(cr, nullptr);
    // One surface column stands for one byte, that is two pixels, so 64 pixels need 32 columns.
    EXPECT_EQ(cairo_image_surface_get_width(cairo_get_target(cr)), 32);
    // Index 3 in both halves of every byte of the first row, drawn across x = 0 to 64.
    cairo_set_source_rgba(cr, 0, 0, 0, 0x33 / 255.0);
    // SOURCE replaces the destination instead of blending with it, so the bytes become exactly
    // 0x33.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // The width is in overlay pixels, which the context's scale maps onto the 32 columns. Height 1
    // leaves the second row undrawn for the check that it was cleared.
    cairo_rectangle(cr, 0, 0, 64, 1);
    cairo_fill(cr);
    backend_post_render(&c.ctx, c.ctx.buffer, out(error));
    ASSERT_FALSE(error);
    EXPECT_EQ(std::vector<uint8_t>(c.buffer.begin(), c.buffer.begin() + 32),
              std::vector<uint8_t>(32, 0x33));
    EXPECT_EQ(std::vector<uint8_t>(c.buffer.begin() + 32, c.buffer.end()),
              std::vector<uint8_t>(32, 0x00)); // cleared, not the buffer's old bytes
}

TEST(CairoBackend, ScaleFactorAndArgbSwap) {
    use_backend(TESSRA_BACKEND_CAIRO);
    struct {
        double factor;
        bool swap;
        int filled_columns;
        uint8_t first_pixel[4];
    } cases[] = {
        {1.0, false, 8, {0x30, 0x20, 0x10, 0xff}}, // B,G,R,A as cairo writes them
        {0.5, false, 4, {0x30, 0x20, 0x10, 0xff}},
        {1.0, true, 8, {0xff, 0x10, 0x20, 0x30}}, // A,R,G,B on a swapping stream
    };
    for (const auto &k : cases) {
        Context c(TESSRA_CS_ARGB32, 8, 2, k.swap);
        auto *cr =
            static_cast<cairo_t *>(backend_pre_render(&c.ctx, c.ctx.buffer, k.factor, nullptr));
        ASSERT_NE(cr, nullptr);
        cairo_matrix_t m;
        cairo_get_matrix(cr, &m);
        EXPECT_EQ(m.xx, k.factor);
        cairo_set_source_rgb(cr, 0x10 / 255.0, 0x20 / 255.0, 0x30 / 255.0);
        // With factor 0.5 these 8 units cover only 4 of the 8 columns.
        cairo_rectangle(cr, 0, 0, 8, 2);
        cairo_fill(cr);
        backend_post_render(&c.ctx, c.ctx.buffer, nullptr);
        // The colour is opaque, so alpha is 0xff where drawn and 0 elsewhere. The column check
        // below finds it at offset 3 of a pixel, or at 0 once the swap has reversed the four
        // bytes.
        EXPECT_EQ(0, std::memcmp(c.buffer.data(), k.first_pixel, 4)) << k.factor << k.swap;
        // Columns beyond the scaled rectangle stay clear.
        for (int col = 0; col < 8; ++col)
            EXPECT_EQ(c.buffer[4 * col + (k.swap ? 0 : 3)], col < k.filled_columns ? 0xff : 0)
                << col;
    }
}

TEST(CairoBackend, SurfaceIsKeptWhileTheShapeStays) {
    use_backend(TESSRA_BACKEND_CAIRO);
    Context c(TESSRA_CS_ARGB32, 8, 8, false);
    auto *cr = static_cast<cairo_t *>(backend_pre_render(&c.ctx, c.ctx.buffer, 1.0, nullptr));
    cairo_surface_t *first = cairo_get_target(cr);
    backend_post_render(&c.ctx, c.ctx.buffer, nullptr);
    // Same size and colour space as before, so the same surface pointer must come back.
    cr = static_cast<cairo_t *>(backend_pre_render(&c.ctx, c.ctx.buffer, 1.0, nullptr));
    EXPECT_EQ(cairo_get_target(cr), first);
    backend_post_render(&c.ctx, c.ctx.buffer, nullptr);
    // A new width changes the shape, and the old 8-column surface can no longer serve.
    c.ctx.width = 16;
    c.ctx.buffer_size = 0; // nothing copied into the too-small test buffer
    cr = static_cast<cairo_t *>(backend_pre_render(&c.ctx, c.ctx.buffer, 1.0, nullptr));
    EXPECT_EQ(cairo_image_surface_get_width(cairo_get_target(cr)), 16);
    backend_post_render(&c.ctx, c.ctx.buffer, nullptr);
}

TEST(OpenBackend, HandsOutTheBufferAndSwapsInPlace) {
    use_backend(TESSRA_BACKEND_OPEN);
    for (bool swap : {false, true}) {
        Context c(TESSRA_CS_PALETTE_1BIT, 32, 1, swap);
        // The caller draws straight into the overlay buffer, so the returned pointer is the
        // buffer's own address, even with a factor of 0.5.
        void *rendering = backend_pre_render(&c.ctx, c.ctx.buffer, 0.5, nullptr);
        ASSERT_EQ(rendering, c.buffer.data());
        std::memcpy(rendering, "\x01\x02\x03\xf0", 4);
        backend_post_render(&c.ctx, c.ctx.buffer, nullptr);
        // The 1-bit swap reverses the bits within each byte and keeps the byte order: 0x01 becomes
        // 0x80, 0x03 becomes 0xc0 and 0xf0 becomes 0x0f.
        std::vector<uint8_t> expected = swap ? std::vector<uint8_t>{0x80, 0x40, 0xc0, 0x0f}
                                             : std::vector<uint8_t>{0x01, 0x02, 0x03, 0xf0};
        EXPECT_EQ(c.buffer, expected) << swap;
    }
}
