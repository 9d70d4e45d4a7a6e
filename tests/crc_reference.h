// The CRC defined the slow way, one bit at a time, low bit first, through the
// reversed CCITT polynomial: the yardstick the tool's CRC is tested against.
#pragma once

#include <cstdint>
#include <span>

constexpr std::uint16_t crc_bitwise_update(std::uint16_t crc, std::uint8_t data)
{
    crc = static_cast<std::uint16_t>(crc ^ data);
    for (int bit = 0; bit < 8; ++bit) {
        crc = static_cast<std::uint16_t>((crc & 1U) != 0 ? (crc >> 1U) ^ 0x8408U : crc >> 1U);
    }
    return crc;
}

constexpr std::uint16_t crc_bitwise(std::uint16_t crc, std::span<const std::uint8_t> data)
{
    for (const std::uint8_t byte : data) {
        crc = crc_bitwise_update(crc, byte);
    }
    return crc;
}
