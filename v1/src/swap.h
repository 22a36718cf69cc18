// SPDX-License-Identifier: MIT
// The pixel swaps: the byte and bit orders a stream's hardware reads, made from the ones cairo
// and the application write, in one pass over a buffer.
#pragma once

#include "tessra.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessra {

// A swap of a whole buffer from `source` into `destination` (which may be the same), over
// whole 32-bit words.
using SwapRoutine = void (*)(const void *source, void *destination, size_t size);

// Pixel swaps, in place or from a source to a destination, over whole 32-bit words.
void swap_argb32(const void *source, void *destination, size_t size);
void swap_palette_4bit(const void *source, void *destination, size_t size);
void swap_palette_1bit(const void *source, void *destination, size_t size);
// The swap a colour space needs.
SwapRoutine swap_routine_for(tessra_color_space color_space);

// The forms of the swaps: the 16-byte block routines one processor family runs (a null one
// means the plain word loop). The swaps above use the first form this processor has.
using SwapBlocks = void (*)(const unsigned char *in, unsigned char *out, size_t blocks);
struct SwapForm {
    const char *name;
    SwapBlocks argb32;
    SwapBlocks palette_4bit;
    SwapBlocks palette_1bit;
};
// Every form this processor can run, widest first, the plain one last (for tests and
// benchmarks, which check each against the others).
std::vector<SwapForm> swap_forms();
void swap_argb32_with(const SwapForm &form, const void *source, void *destination, size_t size);
void swap_palette_4bit_with(const SwapForm &form, const void *source, void *destination,
                            size_t size);
void swap_palette_1bit_with(const SwapForm &form, const void *source, void *destination,
                            size_t size);

} // namespace tessra
