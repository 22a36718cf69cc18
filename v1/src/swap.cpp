// SPDX-License-Identifier: MIT
// The pixel swaps: a stream whose hardware reads ARGB32 as bytes A,R,G,B, palette indices
// with the high nibble first and 1-bit indices with the most significant bit first gets the
// buffers cairo and the application write (bytes B,G,R,A, low nibble first, least significant
// bit first) converted in one pass. Source and destination may be the same buffer.
//
// The plain forms work on whole 32-bit words; where the processor has byte shuffles the same
// conversion runs 16 or 32 bytes at a time (NEON on the camera; SSE2, SSSE3 or AVX2 on x86, the
// widest the processor has, chosen once at run time). Every form gives the same bytes.
#include "swap.h"

#include <cstring>
#include <vector>

#if defined(__aarch64__)
#include <arm_neon.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tessra {
namespace {

// Converts word by word. memcpy() makes the access legal for buffers of any alignment, and each
// word is read before it is written, so working in place is fine. With size 10, two words are
// converted and the last two bytes are copied.
template <uint32_t (*Swap)(uint32_t)>
void swap_words(const unsigned char *in, unsigned char *out, size_t size) {
    size_t words = size / 4;
    for (size_t i = 0; i < words; ++i) {
        uint32_t w;
        std::memcpy(&w, in + 4 * i, 4);
        w = Swap(w);
        std::memcpy(out + 4 * i, &w, 4);
    }
    // Bytes after the last whole word are copied as they are.
    if (in != out)
        std::memmove(out + 4 * words, in + 4 * words, size % 4);
}

// The bytes 10 20 30 ff (B,G,R,A) become ff 30 20 10 (A,R,G,B).
uint32_t reverse_bytes(uint32_t w) {
    return __builtin_bswap32(w);
}

// Masking keeps each nibble inside its own byte: 0x1a becomes 0xa1 in all four bytes alike, so the
// word's byte order does not matter.
uint32_t exchange_nibbles(uint32_t w) {
    return ((w & 0x0f0f0f0fu) << 4) | ((w >> 4) & 0x0f0f0f0fu);
}

// Exchanges neighbouring bits, then pairs, then nibbles. A byte 0x01 goes to 0x02, 0x08 and
// finally 0x80. The masks stop bits from crossing into the next byte.
uint32_t reverse_bits_per_byte(uint32_t w) {
    w = ((w >> 1) & 0x55555555u) | ((w & 0x55555555u) << 1);
    w = ((w >> 2) & 0x33333333u) | ((w & 0x33333333u) << 2);
    return ((w >> 4) & 0x0f0f0f0fu) | ((w & 0x0f0f0f0fu) << 4);
}

// Runs `block` over the whole 16-byte blocks, the plain routine over the rest.
template <uint32_t (*Swap)(uint32_t)>
void swap_with(SwapBlocks block, const void *source, void *destination, size_t size) {
    // `block` and `Swap` must do the same conversion, since one buffer may go through both. For
    // size 40 the block routine takes 32 bytes and the plain one the last 8.
    const auto *in = static_cast<const unsigned char *>(source);
    auto *out = static_cast<unsigned char *>(destination);
    // A form without a block routine has nullptr here; zero blocks then sends the whole buffer
    // through the plain routine.
    size_t blocks = block != nullptr ? size / 16 : 0;
    if (blocks != 0)
        block(in, out, blocks);
    swap_words<Swap>(in + 16 * blocks, out + 16 * blocks, size - 16 * blocks);
}

#if defined(__aarch64__)

// vrev32q_u8 reverses the bytes within each 32-bit lane, which is reverse_bytes() on four pixels
// at once.
void argb32_blocks(const unsigned char *in, unsigned char *out, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i)
        vst1q_u8(out + 16 * i, vrev32q_u8(vld1q_u8(in + 16 * i)));
}

// These shifts work on separate bytes and fill with zeros, so no masks are needed, unlike in the
// SSE2 version.
void palette_4bit_blocks(const unsigned char *in, unsigned char *out, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) {
        uint8x16_t v = vld1q_u8(in + 16 * i);
        vst1q_u8(out + 16 * i, vorrq_u8(vshlq_n_u8(v, 4), vshrq_n_u8(v, 4)));
    }
}

// vrbitq_u8 reverses the bits of each byte in one instruction.
void palette_1bit_blocks(const unsigned char *in, unsigned char *out, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i)
        vst1q_u8(out + 16 * i, vrbitq_u8(vld1q_u8(in + 16 * i)));
}

// NEON is part of the aarch64 baseline the compiler targets, so there is nothing to test at run
// time.
std::vector<SwapForm> forms_of_this_processor() {
    return {{"neon", argb32_blocks, palette_4bit_blocks, palette_1bit_blocks}};
}

#elif defined(__x86_64__) || defined(__i386__)

// The target attribute lets this one function use SSSE3 while the rest is built for the baseline.
// It must therefore be reached only after the processor check in forms_of_this_processor().
__attribute__((target("ssse3"))) void argb32_blocks(const unsigned char *in, unsigned char *out,
                                                    size_t blocks) {
    // Output byte i is input byte order[i], so each group of four comes out reversed.
    const __m128i order = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    for (size_t i = 0; i < blocks; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), _mm_shuffle_epi8(v, order));
    }
}

// SSE2, which every x86-64 processor has.
void palette_4bit_blocks(const unsigned char *in, unsigned char *out, size_t blocks) {
    // SSE2 has no shift on single bytes, so 16-bit lanes are shifted and masked: before the left
    // shift and after the right one, to keep bits from leaking into the neighbouring byte. The
    // lane 0x12ab gives 0x20b0 and 0x010a, together 0x21ba.
    const __m128i low = _mm_set1_epi8(0x0f);
    for (size_t i = 0; i < blocks; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i));
        __m128i swapped = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, low), 4),
                                       _mm_and_si128(_mm_srli_epi16(v, 4), low));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), swapped);
    }
}

// Each nibble through a table of its bits reversed, the two halves exchanged.
__attribute__((target("ssse3"))) void palette_1bit_blocks(const unsigned char *in,
                                                          unsigned char *out, size_t blocks) {
    // The low nibble's reversal belongs in the high half and the other way round. For 0x13, entry
    // 3 of the first table gives 0xc0 and entry 1 of the second gives 0x08, together 0xc8.
    const __m128i reversed_high =
        _mm_setr_epi8(0x00, 0x80, 0x40, 0xc0, 0x20, 0xa0, 0x60, 0xe0, 0x10, 0x90, 0x50, 0xd0, 0x30,
                      0xb0, 0x70, static_cast<char>(0xf0));
    const __m128i reversed_low = _mm_setr_epi8(0x0, 0x8, 0x4, 0xc, 0x2, 0xa, 0x6, 0xe, 0x1, 0x9,
                                               0x5, 0xd, 0x3, 0xb, 0x7, 0xf);
    const __m128i low = _mm_set1_epi8(0x0f);
    for (size_t i = 0; i < blocks; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16 * i));
        // Both indices are masked to 0..15: the shuffle yields zero for an index byte whose top
        // bit is set.
        __m128i lo = _mm_and_si128(v, low);
        __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low);
        __m128i r =
            _mm_or_si128(_mm_shuffle_epi8(reversed_high, lo), _mm_shuffle_epi8(reversed_low, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * i), r);
    }
}

// The same with AVX2, 32 bytes at a time; an odd last block goes the 16-byte way.
__attribute__((target("avx2"))) void argb32_blocks_avx2(const unsigned char *in, unsigned char *out,
                                                        size_t blocks) {
    // The 256-bit shuffle picks bytes only within each 128-bit half, so the 16-byte pattern is
    // given twice.
    const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3,
                                           2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    size_t pairs = blocks / 2;
    for (size_t i = 0; i < pairs; ++i) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32 * i));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * i),
                            _mm256_shuffle_epi8(v, order));
    }
    // With 5 blocks, two pairs cover 64 bytes and the fifth block starts at offset 64. A processor
    // with AVX2 also has the SSSE3 that this call needs.
    if (blocks % 2 != 0)
        argb32_blocks(in + 32 * pairs, out + 32 * pairs, 1);
}

__attribute__((target("avx2"))) void palette_1bit_blocks_avx2(const unsigned char *in,
                                                              unsigned char *out, size_t blocks) {
    const __m128i high = _mm_setr_epi8(
        0x00, static_cast<char>(0x80), 0x40, static_cast<char>(0xc0), 0x20, static_cast<char>(0xa0),
        0x60, static_cast<char>(0xe0), 0x10, static_cast<char>(0x90), 0x50, static_cast<char>(0xd0),
        0x30, static_cast<char>(0xb0), 0x70, static_cast<char>(0xf0));
    const __m128i low_table = _mm_setr_epi8(0x0, 0x8, 0x4, 0xc, 0x2, 0xa, 0x6, 0xe, 0x1, 0x9, 0x5,
                                            0xd, 0x3, 0xb, 0x7, 0xf);
    // Each 128-bit half looks up its own copy of the table, so both tables are repeated in the two
    // halves.
    const __m256i reversed_high = _mm256_broadcastsi128_si256(high);
    const __m256i reversed_low = _mm256_broadcastsi128_si256(low_table);
    const __m256i low = _mm256_set1_epi8(0x0f);
    size_t pairs = blocks / 2;
    for (size_t i = 0; i < pairs; ++i) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32 * i));
        __m256i lo = _mm256_and_si256(v, low);
        __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
        __m256i r = _mm256_or_si256(_mm256_shuffle_epi8(reversed_high, lo),
                                    _mm256_shuffle_epi8(reversed_low, hi));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * i), r);
    }
    if (blocks % 2 != 0)
        palette_1bit_blocks(in + 32 * pairs, out + 32 * pairs, 1);
}

__attribute__((target("avx2"))) void palette_4bit_blocks_avx2(const unsigned char *in,
                                                              unsigned char *out, size_t blocks) {
    // Same masking as the 16-byte form, because AVX2 has no shift on single bytes either.
    const __m256i low = _mm256_set1_epi8(0x0f);
    size_t pairs = blocks / 2;
    for (size_t i = 0; i < pairs; ++i) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32 * i));
        __m256i swapped = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(v, low), 4),
                                          _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * i), swapped);
    }
    if (blocks % 2 != 0)
        palette_4bit_blocks(in + 32 * pairs, out + 32 * pairs, 1);
}

// Listed from widest to narrowest, because widest() takes the first entry. A form is added only
// when the processor reports the feature its routines were built for.
std::vector<SwapForm> forms_of_this_processor() {
    std::vector<SwapForm> forms;
    if (__builtin_cpu_supports("avx2"))
        forms.push_back(
            {"avx2", argb32_blocks_avx2, palette_4bit_blocks_avx2, palette_1bit_blocks_avx2});
    if (__builtin_cpu_supports("ssse3"))
        forms.push_back({"ssse3", argb32_blocks, palette_4bit_blocks, palette_1bit_blocks});
    // The two null entries have no SSE2 routine here; swap_with() runs those conversions through
    // the plain words.
    forms.push_back({"sse2", nullptr, palette_4bit_blocks, nullptr});
    return forms;
}

#else

// Leaves "plain" as the only form on other processors.
std::vector<SwapForm> forms_of_this_processor() {
    return {};
}

#endif

} // namespace

// The plain form goes last and is present on every processor, so the list is not empty and front()
// in widest() is valid.
std::vector<SwapForm> swap_forms() {
    std::vector<SwapForm> forms = forms_of_this_processor();
    forms.push_back({"plain", nullptr, nullptr, nullptr});
    return forms;
}

// The block field and the template argument have to name the same conversion, here and in the two
// functions below.
void swap_argb32_with(const SwapForm &form, const void *source, void *destination, size_t size) {
    swap_with<reverse_bytes>(form.argb32, source, destination, size);
}

void swap_palette_4bit_with(const SwapForm &form, const void *source, void *destination,
                            size_t size) {
    swap_with<exchange_nibbles>(form.palette_4bit, source, destination, size);
}

void swap_palette_1bit_with(const SwapForm &form, const void *source, void *destination,
                            size_t size) {
    swap_with<reverse_bits_per_byte>(form.palette_1bit, source, destination, size);
}

namespace {

// The widest form the processor runs, found once.
const SwapForm &widest() {
    // A copy, since the vector is gone after this statement. The language runs the initialisation
    // of a local static once, even when several threads arrive together.
    static const SwapForm form = swap_forms().front();
    return form;
}

} // namespace

void swap_argb32(const void *source, void *destination, size_t size) {
    swap_argb32_with(widest(), source, destination, size);
}

void swap_palette_4bit(const void *source, void *destination, size_t size) {
    swap_palette_4bit_with(widest(), source, destination, size);
}

void swap_palette_1bit(const void *source, void *destination, size_t size) {
    swap_palette_1bit_with(widest(), source, destination, size);
}

// Every colour space other than the two palette ones is treated as 32-bit pixels.
SwapRoutine swap_routine_for(tessra_color_space color_space) {
    switch (color_space) {
    case TESSRA_CS_PALETTE_1BIT:
        return swap_palette_1bit;
    case TESSRA_CS_PALETTE_4BIT:
        return swap_palette_4bit;
    default:
        return swap_argb32;
    }
}

} // namespace tessra
