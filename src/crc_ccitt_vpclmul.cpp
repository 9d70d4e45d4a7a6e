// CRC-16/MCRF4XX by 256-bit carry-less multiplication (VPCLMULQDQ on AVX2):
// each instruction folds two 16-byte blocks, so the bulk of a buffer goes
// twice as fast as with PCLMULQDQ. What is left after the bulk, less than
// one stride, goes to the 128-bit kernel.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crc_ccitt_clmul_folding.h"
#include "crc_ccitt_kernels.h"

namespace {

using namespace crc_ccitt_folding;

// Two blocks to a register, eight registers in flight to hide the
// multiplier's latency: 256 bytes a stride.
constexpr std::size_t blocks_per_register = 2;
constexpr std::size_t registers = 8;
constexpr std::size_t blocks_in_flight = blocks_per_register * registers;
constexpr std::size_t stride_bytes = block_bytes * blocks_in_flight;

// Each block is folded onto the block a stride later.
constexpr block_halves across_stride = fold_across(blocks_in_flight);

constexpr auto onto_last_block = onto_last_of<blocks_in_flight>();

__m256i in_both_halves(block_halves halves)
{
    const auto first = static_cast<long long>(halves.first);
    const auto second = static_cast<long long>(halves.second);
    return _mm256_set_epi64x(second, first, second, first);
}

__m256i load_pair(const std::uint8_t* bytes)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

__m256i fold_pair(__m256i pair, __m256i multipliers, __m256i onto)
{
    const __m256i first_halves = _mm256_clmulepi64_epi128(pair, multipliers, 0x00);
    const __m256i second_halves = _mm256_clmulepi64_epi128(pair, multipliers, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(first_halves, second_halves), onto);
}

}  // namespace

std::uint16_t crc_ccitt_vpclmul(std::uint16_t crc, std::span<const std::uint8_t> data)
{
    // Below two strides the set-up and the final folds cost more than the
    // wide folding saves.
    if (data.size() < 2 * stride_bytes) {
        return crc_ccitt_clmul(crc, data);
    }
    const std::uint8_t* bytes = data.data();

    __m256i pairs[registers];
    for (std::size_t i = 0; i < registers; ++i) {
        pairs[i] = load_pair(bytes + i * blocks_per_register * block_bytes);
    }
    pairs[0] = _mm256_xor_si256(pairs[0], _mm256_zextsi128_si256(_mm_cvtsi32_si128(crc)));
    std::size_t offset = stride_bytes;

    const __m256i across = in_both_halves(across_stride);
    for (; data.size() - offset >= stride_bytes; offset += stride_bytes) {
        for (std::size_t i = 0; i < registers; ++i) {
            pairs[i] = fold_pair(pairs[i], across,
                                 load_pair(bytes + offset + i * blocks_per_register * block_bytes));
        }
    }

    // The sixteen blocks in message order: register i holds block 2i in its
    // low half and block 2i + 1 in its high half.
    __m128i remainder = _mm256_extracti128_si256(pairs[registers - 1], 1);
    for (std::size_t j = 0; j < blocks_in_flight - 1; ++j) {
        const __m256i pair = pairs[j / 2];
        const __m128i block =
            j % 2 == 0 ? _mm256_castsi256_si128(pair) : _mm256_extracti128_si256(pair, 1);
        remainder = fold(block, in_register(onto_last_block[j]), remainder);
    }
    return crc_ccitt_clmul(reduce(remainder), data.subspan(offset));
}
