// CRC-16/MCRF4XX by 256-bit carry-less multiplication on x86-64 (VPCLMULQDQ
// on AVX2): each instruction folds two 16-byte blocks, so the bulk of a
// buffer goes twice as fast as with PCLMULQDQ. What is left after the bulk,
// less than one stride, goes to the 128-bit kernel.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "crc_ccitt_clmul_ops.h"
#include "crc_ccitt_folding.h"
#include "crc_ccitt_kernels.h"

namespace {

// Two blocks to a register: a stride is 256 bytes.
struct vpclmul_ops {
    using vector = __m256i;
    static constexpr std::size_t blocks_per_vector = 2;

    static __m256i in_each_block(crc_ccitt_folding::block_halves halves)
    {
        const auto first = static_cast<long long>(halves.first);
        const auto second = static_cast<long long>(halves.second);
        return _mm256_set_epi64x(second, first, second, first);
    }

    static __m256i load(const std::uint8_t* bytes)
    {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
    }

    static __m256i with_crc(__m256i pair, std::uint16_t crc)
    {
        return _mm256_xor_si256(pair, _mm256_zextsi128_si256(_mm_cvtsi32_si128(crc)));
    }

    static __m256i fold(__m256i pair, __m256i multipliers, __m256i onto)
    {
        const __m256i first_halves = _mm256_clmulepi64_epi128(pair, multipliers, 0x00);
        const __m256i second_halves = _mm256_clmulepi64_epi128(pair, multipliers, 0x11);
        return _mm256_xor_si256(_mm256_xor_si256(first_halves, second_halves), onto);
    }

    // Block 0 is the low half of the register.
    static __m128i block(__m256i pair, std::size_t j)
    {
        return j == 0 ? _mm256_castsi256_si128(pair) : _mm256_extracti128_si256(pair, 1);
    }
};

}  // namespace

std::uint16_t crc_ccitt_vpclmul(std::uint16_t crc, std::span<const std::uint8_t> data)
{
    // Below two strides the set-up and the final folds cost more than the
    // wide folding saves.
    if (data.size() < 2 * crc_ccitt_folding::stride_bytes<vpclmul_ops>) {
        return crc_ccitt_clmul(crc, data);
    }
    const auto folded = crc_ccitt_folding::fold_strides<vpclmul_ops, clmul_ops>(crc, data);
    return crc_ccitt_clmul(clmul_ops::reduce(folded.remainder), data.subspan(folded.offset));
}
