// CRC-16/MCRF4XX by carry-less multiplication on AArch64 (PMULL, from the
// cryptographic extension): eight 16-byte blocks folded at a time, then
// one, then the final reduction, as the x86-64 kernel does with PCLMULQDQ.
// PMULL multiplies the first 64-bit halves of two registers, PMULL2 the
// second halves, with the same bit order as PCLMULQDQ, so the constants of
// crc_ccitt_folding.h serve unchanged.

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "crc_ccitt_folding.h"
#include "crc_ccitt_kernels.h"

namespace {

uint64x2_t multiply(std::uint64_t a, std::uint64_t b)
{
    return vreinterpretq_u64_p128(vmull_p64(a, b));
}

struct pmull_ops {
    using vector = uint64x2_t;
    static constexpr std::size_t blocks_per_vector = 1;

    // Lane 0 holds a block's first 64-bit half (its first eight bytes),
    // lane 1 its second.
    static uint64x2_t in_each_block(crc_ccitt_folding::block_halves halves)
    {
        return vcombine_u64(vcreate_u64(halves.first), vcreate_u64(halves.second));
    }

    static uint64x2_t load(const std::uint8_t* bytes)
    {
        return vreinterpretq_u64_u8(vld1q_u8(bytes));
    }

    static uint64x2_t with_crc(uint64x2_t block, std::uint16_t crc)
    {
        return veorq_u64(block, vcombine_u64(vcreate_u64(crc), vcreate_u64(0)));
    }

    static uint64x2_t fold(uint64x2_t block, uint64x2_t multipliers, uint64x2_t onto)
    {
        const uint64x2_t first_half =
            multiply(vgetq_lane_u64(block, 0), vgetq_lane_u64(multipliers, 0));
        const uint64x2_t second_half = vreinterpretq_u64_p128(
            vmull_high_p64(vreinterpretq_p64_u64(block), vreinterpretq_p64_u64(multipliers)));
        return veorq_u64(veorq_u64(first_half, second_half), onto);
    }

    static uint64x2_t block(uint64x2_t vector, std::size_t /*j*/) { return vector; }

    // The same steps as the x86-64 reduction (crc_ccitt_clmul_ops.h), whose
    // comments say why.
    static std::uint16_t reduce(uint64x2_t x)
    {
        using crc_ccitt_folding::barrett_factors;
        using crc_ccitt_folding::final_folds;
        const uint8x16_t zero = vdupq_n_u8(0);

        // X * x^16 = H * x^80 + L * x^16: below x^80, in register bits 48..127.
        const uint8x16_t l_down = vextq_u8(vreinterpretq_u8_u64(x), zero, 8);
        const uint64x2_t l_times_x16 = vreinterpretq_u64_u8(vextq_u8(zero, l_down, 16 - 6));
        const uint64x2_t t80 =
            veorq_u64(multiply(vgetq_lane_u64(x, 0), final_folds.first), l_times_x16);

        // Its top 32 coefficients (bits 48..79) times x^48 mod P: below x^48,
        // in register bits 80..127.
        const std::uint64_t top =
            vgetq_lane_u64(vreinterpretq_u64_u8(vextq_u8(vreinterpretq_u8_u64(t80), zero, 2)), 0);
        const uint64x2_t rest = vandq_u64(t80, in_each_block({0, 0xFFFF'FFFF'FFFF'0000}));
        const uint64x2_t t48 = veorq_u64(multiply(top, final_folds.second), rest);

        // Barrett: the quotient, moved to the top of its half, then its
        // product with P, whose low 16 coefficients land in 16-bit lane 6.
        const uint64x2_t quotient =
            vshlq_n_u64(multiply(vgetq_lane_u64(t48, 1), barrett_factors.first), 16);
        const uint64x2_t quotient_times_p =
            multiply(vgetq_lane_u64(quotient, 0), barrett_factors.second);
        return static_cast<std::uint16_t>(
            vgetq_lane_u16(vreinterpretq_u16_u64(t48), 7) ^
            vgetq_lane_u16(vreinterpretq_u16_u64(quotient_times_p), 6));
    }
};

}  // namespace

std::uint16_t crc_ccitt_pmull(std::uint16_t crc, std::span<const std::uint8_t> data)
{
    return crc_ccitt_folding::crc_of<pmull_ops>(crc, data);
}
