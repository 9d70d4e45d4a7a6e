/*
 * Checks the encoded header byte by byte against fixed layouts.
 */
#include "image_header.h"

#include <gtest/gtest.h>

namespace {

TEST(ImageHeader, BuildIdThenCrcEachLowByteFirst)
{
    struct layout {
        std::uint16_t build_id;
        std::uint16_t crc;
        image_header bytes;
    };
    // In the last row 0xA55A and 0x1234 give four different bytes, 5A A5 34 12, so a swap within
    // or between the fields shows; equal bytes would hide it.
    constexpr layout layouts[] = {
        {0x0102, 0xFFFF, {0x02, 0x01, 0xFF, 0xFF}}, {0x0102, 0x6F91, {0x02, 0x01, 0x91, 0x6F}},
        {0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}, {0x0000, 0x0F87, {0x00, 0x00, 0x87, 0x0F}},
        {0xA55A, 0x1234, {0x5A, 0xA5, 0x34, 0x12}},
    };
    for (const layout& expected : layouts) {
        EXPECT_EQ(image_header_encode(expected.build_id, expected.crc), expected.bytes)
            << "build id " << expected.build_id << " crc " << expected.crc;
    }
}

}  // namespace
