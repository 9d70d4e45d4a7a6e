// The four bytes in front of the payload in an image: the build id, then the
// payload's CRC, each a 16-bit field stored low byte first on every host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr std::size_t image_header_size = 4;

using image_header = std::array<std::uint8_t, image_header_size>;

constexpr image_header image_header_encode(std::uint16_t build_id, std::uint16_t crc)
{
    return {
        static_cast<std::uint8_t>(build_id & 0xFFU),
        static_cast<std::uint8_t>(build_id >> 8U),
        static_cast<std::uint8_t>(crc & 0xFFU),
        static_cast<std::uint8_t>(crc >> 8U),
    };
}
