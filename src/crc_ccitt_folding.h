// The carry-less multiply CRC kernels of every architecture: the folding
// constants, worked out at compile time, and the folding loop, written once
// over an operations type of each instruction set (described above
// fold_strides). Each kernel's file defines that type, after its intrinsics
// header, and instantiates the loop.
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
#include <span>

#include "crc_ccitt.h"
#include "crc_ccitt_kernels.h"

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

// Carries each block `blocks` blocks further along, as a constant.
template <std::size_t blocks>
constexpr block_halves across = fold_across(blocks);

// Folds each of `count` consecutive blocks onto the last, as constants.
template <std::size_t count>
constexpr std::array<block_halves, count - 1> onto_last = onto_last_of<count>();

// The operations type of an instruction set, a struct of static functions:
//
//   vector                   a register of blocks_per_vector blocks
//   blocks_per_vector
//   load(bytes)              the vector's blocks from bytes, unaligned
//   in_each_block(halves)    a vector with the halves in each of its blocks
//   with_crc(vector, crc)    the vector with crc XORed into its first 16 bits
//   fold(vector, multipliers, onto)
//                            each block carried along by the multipliers of
//                            its place and XORed onto the block of `onto`
//                            in the same place
//   block(vector, j)         its block j, as a vector of the block operations
//   reduce(block)            of a type whose vector is one block: X * x^16
//                            mod P for a block remainder X, as a CRC register
//
// Each kernel's file defines its own in an anonymous namespace: the file is
// the only one built with its instruction-set flags, and its copies of the
// functions must not be shared with a file built with others.

// Vectors folded at a time: eight in flight hide the multiplier's latency.
constexpr std::size_t vectors_in_flight = 8;

template <typename ops>
constexpr std::size_t stride_bytes{vectors_in_flight * ops::blocks_per_vector * block_bytes};

template <typename block_ops>
struct folded_blocks {
    typename block_ops::vector remainder;
    // Where the bytes not yet folded start.
    std::size_t offset;
};

// Folds `data`, of at least one stride, a stride at a time with
// vector_ops, then each of the stride's blocks onto its last with
// block_ops: the block remainder of the whole strides, `crc` seeded into
// the first.
template <typename vector_ops, typename block_ops>
folded_blocks<block_ops> fold_strides(std::uint16_t crc, std::span<const std::uint8_t> data)
{
    constexpr std::size_t per_vector = vector_ops::blocks_per_vector;
    constexpr std::size_t vector_bytes = per_vector * block_bytes;
    constexpr std::size_t stride = stride_bytes<vector_ops>;
    constexpr std::size_t blocks_in_flight = vectors_in_flight * per_vector;
    const std::uint8_t* bytes = data.data();

    typename vector_ops::vector in_flight[vectors_in_flight];
    for (std::size_t i = 0; i < vectors_in_flight; ++i) {
        in_flight[i] = vector_ops::load(bytes + i * vector_bytes);
    }
    in_flight[0] = vector_ops::with_crc(in_flight[0], crc);

    std::size_t offset = stride;
    const auto across_stride = vector_ops::in_each_block(across<blocks_in_flight>);
    for (; data.size() - offset >= stride; offset += stride) {
        for (std::size_t i = 0; i < vectors_in_flight; ++i) {
            in_flight[i] = vector_ops::fold(in_flight[i], across_stride,
                                            vector_ops::load(bytes + offset + i * vector_bytes));
        }
    }

    // Block j of the stride is block j % per_vector of vector j / per_vector.
    constexpr std::size_t last = blocks_in_flight - 1;
    auto remainder = vector_ops::block(in_flight[last / per_vector], last % per_vector);
    for (std::size_t j = 0; j < last; ++j) {
        remainder =
            block_ops::fold(vector_ops::block(in_flight[j / per_vector], j % per_vector),
                            block_ops::in_each_block(onto_last<blocks_in_flight>[j]), remainder);
    }
    return {remainder, offset};
}

// A whole kernel over operations of one block a vector: strides while they
// last, then a block at a time, the final reduction, and the bytes after the
// last whole block.
template <typename ops>
std::uint16_t crc_of(std::uint16_t crc, std::span<const std::uint8_t> data)
{
    if (data.size() < block_bytes) {
        return crc_ccitt_portable(crc, data);
    }
    folded_blocks<ops> folded =
        data.size() >= stride_bytes<ops>
            ? fold_strides<ops, ops>(crc, data)
            : folded_blocks<ops>{ops::with_crc(ops::load(data.data()), crc), block_bytes};

    const auto across_one_block = ops::in_each_block(across<1>);
    for (; data.size() - folded.offset >= block_bytes; folded.offset += block_bytes) {
        folded.remainder =
            ops::fold(folded.remainder, across_one_block, ops::load(data.data() + folded.offset));
    }
    crc = ops::reduce(folded.remainder);
    for (const std::uint8_t byte : data.subspan(folded.offset)) {
        crc = crc_ccitt_update(crc, byte);
    }
    return crc;
}

}  // namespace crc_ccitt_folding
