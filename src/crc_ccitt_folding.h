// Shared by the carry-less multiply CRC kernels: the folding constants,
// worked out at compile time, and the 128-bit fold and final reduction. Only
// for files built with the carry-less multiply instructions enabled.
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

#include <immintrin.h>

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

inline __m128i in_register(block_halves halves)
{
    return _mm_set_epi64x(static_cast<long long>(halves.second),
                          static_cast<long long>(halves.first));
}

inline __m128i load_block(const std::uint8_t* bytes)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

inline __m128i fold(__m128i block, __m128i multipliers, __m128i onto)
{
    const __m128i first_half = _mm_clmulepi64_si128(block, multipliers, 0x00);
    const __m128i second_half = _mm_clmulepi64_si128(block, multipliers, 0x11);
    return _mm_xor_si128(_mm_xor_si128(first_half, second_half), onto);
}

// X * x^16 mod P for a block remainder X, as a CRC register.
inline std::uint16_t reduce(__m128i x)
{
    const __m128i folds = in_register(final_folds);

    // X * x^16 = H * x^80 + L * x^16: below x^80, in register bits 48..127.
    const __m128i l_times_x16 = _mm_slli_si128(_mm_srli_si128(x, 8), 6);
    const __m128i t80 = _mm_xor_si128(_mm_clmulepi64_si128(x, folds, 0x00), l_times_x16);

    // Its top 32 coefficients (bits 48..79) times x^48 mod P: below x^48, in
    // register bits 80..127.
    const __m128i top = _mm_srli_si128(t80, 2);
    const __m128i rest = _mm_and_si128(t80, in_register({0, 0xFFFF'FFFF'FFFF'0000}));
    const __m128i t48 = _mm_xor_si128(_mm_clmulepi64_si128(top, folds, 0x10), rest);

    // Barrett. The high half of t48 holds floor(T / x^16) shifted up by x^16,
    // with T's low 16 coefficients below it; times mu * x^31 those stay clear
    // of the quotient, which lands in bits 16..47 and moves to the top of its
    // half. Times P * x^15, the low 16 coefficients of quotient * P land in
    // word 6, laid out as T's own are in word 7: their sum is T mod P.
    const __m128i barrett = in_register(barrett_factors);
    const __m128i quotient = _mm_slli_epi64(_mm_clmulepi64_si128(t48, barrett, 0x01), 16);
    const __m128i quotient_times_p = _mm_clmulepi64_si128(quotient, barrett, 0x10);
    return static_cast<std::uint16_t>(_mm_extract_epi16(t48, 7) ^
                                      _mm_extract_epi16(quotient_times_p, 6));
}

}  // namespace crc_ccitt_folding
