// SPDX-License-Identifier: MIT
// The pixel swaps: every form this processor runs against plain per-byte routines.
#include "swap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace tessra;

namespace {

uint8_t reverse_bits(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r |= ((b >> i) & 1) << (7 - i);
    return r;
}

// The plain per-byte forms the word routines must match bit for bit.
std::vector<uint8_t> plain_swap(tessra_color_space cs, const std::vector<uint8_t> &in) {
    std::vector<uint8_t> out = in;
    size_t words = in.size() / 4;
    for (size_t w = 0; w < words; ++w) {
        for (size_t i = 0; i < 4; ++i) {
            uint8_t b = in[4 * w + i];
            if (cs == TESSRA_CS_PALETTE_1BIT)
                out[4 * w + i] = reverse_bits(b);
            else if (cs == TESSRA_CS_PALETTE_4BIT)
                out[4 * w + i] = static_cast<uint8_t>((b << 4) | (b >> 4));
            else
                out[4 * w + i] = in[4 * w + 3 - i];
        }
    }
    return out;
}

} // namespace

// Every form this processor runs (the widest is what the library uses), on sizes with and
// without whole blocks and tails, copying and in place.
TEST(Swaps, EveryFormMatchesThePlainRoutinesBitForBit) {
    std::mt19937 random(7);
    using With = void (*)(const SwapForm &, const void *, void *, size_t);
    struct {
        tessra_color_space cs;
        With swap;
    } routines[] = {{TESSRA_CS_ARGB32, swap_argb32_with},
                    {TESSRA_CS_PALETTE_4BIT, swap_palette_4bit_with},
                    {TESSRA_CS_PALETTE_1BIT, swap_palette_1bit_with}};
    std::vector<SwapForm> forms = swap_forms();
    ASSERT_FALSE(forms.empty());
    EXPECT_STREQ(forms.back().name, "plain");
    for (const SwapForm &form : forms) {
        for (const auto &routine : routines) {
            for (size_t size : {0u, 4u, 7u, 16u, 31u, 32u, 48u, 256u, 4099u, 65536u + 20u}) {
                SCOPED_TRACE(std::string(form.name) + " " + std::to_string(routine.cs) + " " +
                             std::to_string(size));
                std::vector<uint8_t> in(size);
                for (auto &b : in)
                    b = static_cast<uint8_t>(random());
                std::vector<uint8_t> expected = plain_swap(routine.cs, in);
                std::vector<uint8_t> copied(size, 0);
                routine.swap(form, in.data(), copied.data(), size);
                EXPECT_EQ(copied, expected);
                std::vector<uint8_t> in_place = in;
                routine.swap(form, in_place.data(), in_place.data(), size);
                EXPECT_EQ(in_place, expected);
            }
        }
    }
    // The routines the library hands out are the widest form's; other colour spaces swap bytes.
    std::vector<uint8_t> in = {1, 2, 3, 4, 0x12, 0x34, 0x56, 0x78};
    std::vector<uint8_t> out(in.size());
    swap_routine_for(static_cast<tessra_color_space>(9))(in.data(), out.data(), in.size());
    EXPECT_EQ(out, plain_swap(TESSRA_CS_ARGB32, in));
}
