// SPDX-License-Identifier: MIT
#include "glib_ptr.h"
#include "palette.h"

#include <gtest/gtest.h>

using namespace tessra;

namespace {

std::vector<tessra_palette_color> three_colors() {
    return {{0, 0, 0, 0, 0}, {255, 255, 255, 255, 0}, {255, 0, 0, 255, 1}};
}

} // namespace

TEST(PaletteStore, NoPaletteGivesSizeMinusOneAndServiceErrors) {
    EXPECT_EQ(palette_get_size(), -1);
    ErrorPtr error;
    tessra_palette_color color{};
    palette_get_color(0, &color, out(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 3000);
    EXPECT_STREQ(error->message, "Palette is not initialized");
    error.reset();
    EXPECT_EQ(palette_get(out(error)), nullptr);
    EXPECT_STREQ(error->message, "Palette is not initialized");
    error.reset();
    EXPECT_EQ(palette_get_changed_mask(out(error)), 0u);
    EXPECT_STREQ(error->message, "Palette is not initialized");
    EXPECT_EQ(palette_get_changed_mask(nullptr), 0u);
}

TEST(PaletteStore, ChangesAreMarkedOnlyWhenTheColourDiffers) {
    palette_store_default(three_colors());
    EXPECT_EQ(palette_get_size(), 3);
    EXPECT_EQ(palette_take_pending_mask(), 0u);

    // Setting an entry to its own value marks nothing.
    palette_set_color(1, {255, 255, 255, 255, 0}, nullptr);
    EXPECT_EQ(palette_take_pending_mask(), 0u);
    EXPECT_EQ(palette_get_changed_mask(nullptr), 0u);

    // A change and back again before the mask is taken: still pending, no longer different.
    palette_set_color(2, {1, 2, 3, 4, 0}, nullptr);
    palette_set_color(2, {255, 0, 0, 255, 1}, nullptr);
    EXPECT_EQ(palette_get_changed_mask(nullptr), 0u);
    EXPECT_EQ(palette_take_pending_mask(), 1u << 2);
    EXPECT_EQ(palette_take_pending_mask(), 0u);

    // The pixelate flag alone is a change.
    palette_set_color(0, {0, 0, 0, 0, 1}, nullptr);
    EXPECT_EQ(palette_get_changed_mask(nullptr), 1u);
    tessra_palette_color read{};
    palette_get_color(0, &read, nullptr);
    EXPECT_EQ(read.pixelate, 1);

    // A new default palette replaces both copies; the pending mask survives it.
    palette_store_default(three_colors());
    EXPECT_EQ(palette_get_changed_mask(nullptr), 0u);
    EXPECT_EQ(palette_take_pending_mask(), 1u);
    palette_free();
    EXPECT_EQ(palette_get_size(), -1);
}
