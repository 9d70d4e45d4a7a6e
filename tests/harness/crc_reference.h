// The CRC defined the slow way, one bit at a time, low bit first, through the
// reversed CCITT polynomial: the yardstick the tool's CRC is tested against.
#pragma once

#include <array>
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

// The same CRC a byte at a time through a table of the bitwise form: as
// independent of the tool's table-free update, and fast enough for the
// images of the end-to-end tests in an unoptimised build.
inline std::uint16_t crc_by_table(std::uint16_t crc, std::span<const std::uint8_t> data)
{
    static constexpr auto table = [] {
        std::array<std::uint16_t, 256> entries{};
        for (unsigned byte = 0; byte < 256; ++byte) {
            entries[byte] = crc_bitwise_update(0, static_cast<std::uint8_t>(byte));
        }
        return entries;
    }();
    for (const std::uint8_t byte : data) {
        crc = static_cast<std::uint16_t>((crc >> 8U) ^ table[(crc ^ byte) & 0xFFU]);
    }
    return crc;
}
