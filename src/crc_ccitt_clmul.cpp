// CRC-16/MCRF4XX by carry-less multiplication (PCLMULQDQ): eight 16-byte
// blocks folded at a time, then one, then the final reduction.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crc_ccitt.h"
#include "crc_ccitt_clmul_folding.h"
#include "crc_ccitt_kernels.h"

namespace {

using namespace crc_ccitt_folding;

// Eight blocks in flight hide the multiplier's latency.
constexpr std::size_t lanes = 8;

constexpr block_halves across_one_block = fold_across(1);
constexpr block_halves across_all_lanes = fold_across(lanes);

constexpr auto onto_last_lane = onto_last_of<lanes>();

}  // namespace

std::uint16_t crc_ccitt_clmul(std::uint16_t crc, std::span<const std::uint8_t> data)
{
    const std::uint8_t* bytes = data.data();
    const std::size_t size = data.size();
    if (size < block_bytes) {
        return crc_ccitt_portable(crc, data);
    }

    const __m128i seed = _mm_cvtsi32_si128(crc);
    std::size_t offset = 0;
    __m128i remainder;
    if (size >= lanes * block_bytes) {
        __m128i lane[lanes];
        for (std::size_t i = 0; i < lanes; ++i) {
            lane[i] = load_block(bytes + i * block_bytes);
        }
        lane[0] = _mm_xor_si128(lane[0], seed);
        offset = lanes * block_bytes;

        const __m128i across_lanes = in_register(across_all_lanes);
        for (; size - offset >= lanes * block_bytes; offset += lanes * block_bytes) {
            for (std::size_t i = 0; i < lanes; ++i) {
                lane[i] = fold(lane[i], across_lanes, load_block(bytes + offset + i * block_bytes));
            }
        }

        remainder = lane[lanes - 1];
        for (std::size_t i = 0; i < lanes - 1; ++i) {
            remainder = fold(lane[i], in_register(onto_last_lane[i]), remainder);
        }
    } else {
        remainder = _mm_xor_si128(load_block(bytes), seed);
        offset = block_bytes;
    }

    const __m128i across_one = in_register(across_one_block);
    for (; size - offset >= block_bytes; offset += block_bytes) {
        remainder = fold(remainder, across_one, load_block(bytes + offset));
    }

    crc = reduce(remainder);
    for (; offset < size; ++offset) {
        crc = crc_ccitt_update(crc, bytes[offset]);
    }
    return crc;
}
