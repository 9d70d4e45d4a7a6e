// Shared by the carry-less multiply CRC kernels of every architecture: the
// folding constants, worked out at compile time. Each instruction set's
// kernels hold the fold and the final reduction that use them.
//
// The CRC is computed in the bit-reflected domain of the CRC itself.
//
// The message is read as one long polynomial, first bit (bit 0 of the first
// byte) highest. A 16-byte block loaded little-endian then holds, in register
// bit k, the coefficient of x^(127-k); a 64-bit half holds in bit i the
// coefficient of x^(63-i). The CRC register holds in bit i the coefficient of
// x^(15-i), so XORing it into the low 16 bits of the first block seeds the
// division, and the CRC of a whole number of blocks is X(x) * x^16 mod P,
// where X is the block-sized remainder left after folding and
// P = x^16 + x^12 + x^5 + 1.
//
// Folding X ahead across D bits onto a later block uses
//   X * x^D = H * x^(D+64) + L * x^D   (H: first 64 bits of X, L: the rest)
// with both powers replaced by their 16-bit residues mod P. Carry-less
// multiplying two reflected 64-bit halves gives their product times x, so
// each constant is the residue of one power lower.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc_ccitt_folding {

// Polynomials over GF(2) in natural order: bit i is the coefficient of x^i.
constexpr std::uint64_t crc_polynomial = 0x11021;  // x^16 + x^12 + x^5 + 1

constexpr std::uint64_t x_pow_mod_p(unsigned n)
{
    std::uint64_t remainder = 1;
    for (unsigned i = 0; i < n; ++i) {
        remainder <<= 1U;
        if ((remainder & 0x10000U) != 0) {
            remainder ^= crc_polynomial;
        }
    }
    return remainder;
}

// floor(x^n / P) by long division; n <= 79 keeps the quotient in 64 bits.
constexpr std::uint64_t x_pow_div_p(unsigned n)
{
    std::uint64_t quotient = 0;
    std::uint64_t remainder = 0;
    for (unsigned k = n + 1; k-- > 0;) {
        remainder = (remainder << 1U) | (k == n ? 1U : 0U);
        if ((remainder & 0x10000U) != 0) {
            remainder ^= crc_polynomial;
            quotient |= std::uint64_t{1} << k;
        }
    }
    return quotient;
}

constexpr std::uint64_t carryless_multiply(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t product = 0;
    for (unsigned i = 0; i < 64; ++i) {
        if (((b >> i) & 1U) != 0) {
            product ^= a << i;
        }
    }
    return product;
}

// A natural-order polynomial of degree < 64 as a reflected 64-bit half.
constexpr std::uint64_t reflect(std::uint64_t polynomial)
{
    std::uint64_t reflected = 0;
    for (unsigned i = 0; i < 64; ++i) {
        reflected |= ((polynomial >> i) & 1U) << (63U - i);
    }
    return reflected;
}

// The operand that multiplies a reflected half by x^n mod P.
constexpr std::uint64_t times_x_pow(unsigned n)
{
    return reflect(x_pow_mod_p(n - 1));
}

// Barrett reduction of a remainder below x^48: quotient = floor(T / P) is the
// top 32 bits of floor(T / x^16) * floor(x^48 / P).
constexpr std::uint64_t barrett_mu = x_pow_div_p(48);

static_assert(x_pow_mod_p(15) == 0x8000 && x_pow_mod_p(16) == 0x1021);
static_assert(x_pow_div_p(16) == 1 && x_pow_div_p(17) == 2);
constexpr std::uint64_t x_pow_48 = std::uint64_t{1} << 48U;
static_assert((carryless_multiply(barrett_mu, crc_polynomial) ^ x_pow_mod_p(48)) == x_pow_48,
              "mu * P + (x^48 mod P) == x^48");
static_assert(reflect(1) == std::uint64_t{1} << 63U && reflect(reflect(0x1234)) == 0x1234);

constexpr std::size_t block_bytes = 16;
// Values for the first and the second 64-bit half of a block.
struct block_halves {
    std::uint64_t first;
    std::uint64_t second;
};

// Carries a block `blocks` blocks further along the message.
constexpr block_halves fold_across(std::size_t blocks)
{
    const auto bits = static_cast<unsigned>(8 * block_bytes * blocks);
    return {times_x_pow(bits + 64), times_x_pow(bits)};
}

// The multipliers that fold each of `count` consecutive blocks onto the last
// of them: block j still lies count - 1 - j blocks before it.
template <std::size_t count>
constexpr std::array<block_halves, count - 1> onto_last_of()
{
    std::array<block_halves, count - 1> multipliers{};
    for (std::size_t j = 0; j < count - 1; ++j) {
        multipliers[j] = fold_across(count - 1 - j);
    }
    return multipliers;
}

// For the final reduction: x^80 for the first half, x^48 for 32 bits of it,
// then mu * x^31 and P * x^15 as Barrett's two factors.
constexpr block_halves final_folds = {times_x_pow(80), times_x_pow(48)};
constexpr block_halves barrett_factors = {reflect(barrett_mu << 31U),
                                          reflect(crc_polynomial << 15U)};

}  // namespace crc_ccitt_folding
