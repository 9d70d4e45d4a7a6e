// CRC-16/MCRF4XX: the reflected CCITT polynomial 0x1021, seed 0xFFFF, no
// final XOR. The image header carries this CRC of the payload.
#pragma once

#include <cstdint>

inline constexpr std::uint16_t crc_ccitt_seed = 0xFFFF;

// Advances the CRC by one byte without a lookup table: the byte-wise form of
// shifting the CRC right one bit at a time through the polynomial 0x8408.
constexpr std::uint16_t crc_ccitt_update(std::uint16_t crc, std::uint8_t data)
{
    auto d = static_cast<std::uint8_t>(data ^ (crc & 0xFFU));
    d = static_cast<std::uint8_t>(d ^ (d << 4U));
    return static_cast<std::uint16_t>(((unsigned{d} << 8U) | (unsigned{crc} >> 8U)) ^
                                      (unsigned{d} >> 4U) ^ (unsigned{d} << 3U));
}
