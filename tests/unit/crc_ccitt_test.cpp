/*
 * Holds the one-byte update and the fastest kernel to fixed answers, and the update to a bitwise
 * reference as well. The same answers go through both forms of the reference, so a fault in the
 * yardstick shows by itself. As the update is compared for every CRC and byte, agreement carries
 * over to data of any length, taken one byte after another.
 */
#include "crc_ccitt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "crc_ccitt_kernels.h"
#include "crc_reference.h"

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::uint16_t crc_by_update(std::span<const std::uint8_t> data)
{
    std::uint16_t crc = crc_ccitt_seed;
    for (const std::uint8_t byte : data) {
        crc = crc_ccitt_update(crc, byte);
    }
    return crc;
}

struct known_answer {
    // A zero byte needs its length given: from a bare literal the view would stop at it and hold
    // no data, whose CRC is 0xFFFF and not 0x0F87.
    std::string_view data;
    std::uint16_t crc;
};

// CRC-16/MCRF4XX check values, and the single bytes at both ends.
constexpr known_answer known_answers[] = {
    {"", 0xFFFF},     {"123456789", 0x6F91}, {"abc", 0x61DA}, {std::string_view("\x00", 1), 0x0F87},
    {"\xFF", 0x00FF},
};

TEST(CrcCcitt, KnownAnswersByUpdateAndByTheFastestKernel)
{
    for (const known_answer& answer : known_answers) {
        SCOPED_TRACE(testing::Message() << "data of " << answer.data.size() << " bytes");
        EXPECT_EQ(crc_by_update(bytes_of(answer.data)), answer.crc);
        EXPECT_EQ(crc_ccitt_fastest_kernel()(crc_ccitt_seed, bytes_of(answer.data)), answer.crc);
    }
}

// The yardstick of every kernel test gives the catalogued values itself, in
// both its forms.
TEST(CrcReference, BitwiseAndTableFormsGiveTheKnownAnswers)
{
    for (const known_answer& answer : known_answers) {
        SCOPED_TRACE(testing::Message() << "data of " << answer.data.size() << " bytes");
        EXPECT_EQ(crc_bitwise(crc_ccitt_seed, bytes_of(answer.data)), answer.crc);
        EXPECT_EQ(crc_by_table(crc_ccitt_seed, bytes_of(answer.data)), answer.crc);
    }
}

TEST(CrcCcitt, TableFreeUpdateMatchesBitwiseForEveryCrcAndByte)
{
    // The counters are wider than the values they run through: a 16-bit one would wrap from 0xFFFF
    // to 0 and the loop would never end.
    for (std::uint32_t crc = 0; crc <= 0xFFFF; ++crc) {
        for (std::uint32_t data = 0; data <= 0xFF; ++data) {
            const auto c = static_cast<std::uint16_t>(crc);
            const auto d = static_cast<std::uint8_t>(data);
            if (crc_ccitt_update(c, d) != crc_bitwise_update(c, d)) {
                FAIL() << "crc " << crc << " data " << data;
            }
        }
    }
}

static_assert(crc_ccitt_update(0xFFFF, 0x00) == 0x0F87, "usable at compile time");

}  // namespace
