// The 128-bit operations of the x86-64 carry-less multiply kernels
// (PCLMULQDQ) for the folding loop of crc_ccitt_folding.h: the 128-bit
// kernel's, and the 256-bit kernel's for its last folds and its reduction.
// Only for files built with -mpclmul; each gets its own copy.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crc_ccitt_folding.h"

namespace {

struct clmul_ops {
    using vector = __m128i;
    static constexpr std::size_t blocks_per_vector = 1;

    static __m128i in_each_block(crc_ccitt_folding::block_halves halves)
    {
        return _mm_set_epi64x(static_cast<long long>(halves.second),
                              static_cast<long long>(halves.first));
    }

    static __m128i load(const std::uint8_t* bytes)
    {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    }

    static __m128i with_crc(__m128i block, std::uint16_t crc)
    {
        return _mm_xor_si128(block, _mm_cvtsi32_si128(crc));
    }

    static __m128i fold(__m128i block, __m128i multipliers, __m128i onto)
    {
        const __m128i first_half = _mm_clmulepi64_si128(block, multipliers, 0x00);
        const __m128i second_half = _mm_clmulepi64_si128(block, multipliers, 0x11);
        return _mm_xor_si128(_mm_xor_si128(first_half, second_half), onto);
    }

    static __m128i block(__m128i vector, std::size_t /*j*/) { return vector; }

    static std::uint16_t reduce(__m128i x)
    {
        const __m128i folds = in_each_block(crc_ccitt_folding::final_folds);

        // X * x^16 = H * x^80 + L * x^16: below x^80, in register bits 48..127.
        const __m128i l_times_x16 = _mm_slli_si128(_mm_srli_si128(x, 8), 6);
        const __m128i t80 = _mm_xor_si128(_mm_clmulepi64_si128(x, folds, 0x00), l_times_x16);

        // Its top 32 coefficients (bits 48..79) times x^48 mod P: below x^48,
        // in register bits 80..127.
        const __m128i top = _mm_srli_si128(t80, 2);
        const __m128i rest = _mm_and_si128(t80, in_each_block({0, 0xFFFF'FFFF'FFFF'0000}));
        const __m128i t48 = _mm_xor_si128(_mm_clmulepi64_si128(top, folds, 0x10), rest);

        // Barrett. The high half of t48 holds floor(T / x^16) shifted up by
        // x^16, with T's low 16 coefficients below it; times mu * x^31 those
        // stay clear of the quotient, which lands in bits 16..47 and moves to
        // the top of its half. Times P * x^15, the low 16 coefficients of
        // quotient * P land in word 6, laid out as T's own are in word 7:
        // their sum is T mod P.
        const __m128i barrett = in_each_block(crc_ccitt_folding::barrett_factors);
        const __m128i quotient = _mm_slli_epi64(_mm_clmulepi64_si128(t48, barrett, 0x01), 16);
        const __m128i quotient_times_p = _mm_clmulepi64_si128(quotient, barrett, 0x10);
        return static_cast<std::uint16_t>(_mm_extract_epi16(t48, 7) ^
                                          _mm_extract_epi16(quotient_times_p, 6));
    }
};

}  // namespace
