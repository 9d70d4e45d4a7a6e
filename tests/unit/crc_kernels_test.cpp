#include "crc_ccitt_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "crc_ccitt.h"
#include "crc_reference.h"

// Every kernel is held to the reference in crc_reference.h, which shares no
// code with the tool's, so a wrong constant or shift in any kernel, or in
// crc_ccitt_update that the portable kernel and the others' tails use, fails
// here and not only in the update's own test.

// Beside the type, for GoogleTest to find by argument-dependent lookup.
void PrintTo(const crc_ccitt_kernel_entry& entry, std::ostream* out)
{
    *out << entry.name;
}

namespace {

// The kernel's own view of the CPU, apart from the tool's check: a kernel
// test that skips on a CPU listing every flag it needs hides a fault.
bool cpuinfo_lists_all(const char* wanted_flags)
{
    std::istringstream wanted_words(wanted_flags);
    const std::vector<std::string> wanted{std::istream_iterator<std::string>(wanted_words), {}};
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // x86 names them "flags", arm64 "Features".
        if (line.rfind("flags", 0) != 0 && line.rfind("Features", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(line.find(':') + 1));
        const std::vector<std::string> flags{std::istream_iterator<std::string>(words), {}};
        return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& flag) {
            return std::find(flags.begin(), flags.end(), flag) != flags.end();
        });
    }
    return false;
}

std::vector<std::uint8_t> random_bytes(std::size_t size, std::mt19937& random)
{
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < size; ++i) {
        word = i % 4 == 0 ? static_cast<std::uint32_t>(random()) : word >> 8U;
        bytes[i] = static_cast<std::uint8_t>(word);
    }
    return bytes;
}

std::uint16_t random_crc(std::mt19937& random)
{
    return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(0, 0xFFFF)(random));
}

class CrcKernel : public testing::TestWithParam<crc_ccitt_kernel_entry> {
protected:
    void SetUp() override
    {
        if (!GetParam().runs_here()) {
            if (cpuinfo_lists_all(GetParam().cpuinfo_flags)) {
                FAIL() << "/proc/cpuinfo lists every instruction of the " << GetParam().name
                       << " kernel, but the CPU check says this CPU lacks them";
            }
            GTEST_SKIP() << "this CPU lacks the instructions of the " << GetParam().name
                         << " kernel";
        }
    }

    std::uint16_t crc(std::uint16_t start, std::span<const std::uint8_t> data) const
    {
        return GetParam().kernel(start, data);
    }

    std::mt19937 random{0x5EA1};
};

TEST_P(CrcKernel, KnownAnswersWholeAndByteByByte)
{
    struct known_answer {
        std::string_view data;
        std::uint16_t crc;
    };
    constexpr known_answer known_answers[] = {{"", 0xFFFF}, {"123456789", 0x6F91}, {"abc", 0x61DA}};
    for (const known_answer& answer : known_answers) {
        SCOPED_TRACE(answer.data);
        const std::span<const std::uint8_t> data(
            reinterpret_cast<const std::uint8_t*>(answer.data.data()), answer.data.size());
        EXPECT_EQ(crc(crc_ccitt_seed, data), answer.crc);
        std::uint16_t streamed = crc_ccitt_seed;
        for (std::size_t i = 0; i < data.size(); ++i) {
            streamed = crc(streamed, data.subspan(i, 1));
        }
        EXPECT_EQ(streamed, answer.crc);
    }
}

// Every length through the short path, the single-block loop, the eight-block
// loop and the byte tail, on and off a 16-byte boundary.
TEST_P(CrcKernel, EveryLengthAtSeveralAlignmentsMatchesTheBitwiseReference)
{
    constexpr std::size_t max_length = 4096;
    constexpr std::size_t boundary = 16;
    constexpr std::size_t offsets[] = {0, 1, 8, 15};
    const std::vector<std::uint8_t> buffer = random_bytes(max_length + 2 * boundary, random);
    const std::size_t to_boundary =
        (boundary - reinterpret_cast<std::uintptr_t>(buffer.data()) % boundary) % boundary;
    for (const std::size_t offset : offsets) {
        const std::span<const std::uint8_t> data(buffer.data() + to_boundary + offset, max_length);
        const std::uint16_t start = random_crc(random);
        std::uint16_t expected = start;
        for (std::size_t length = 0; length <= max_length; ++length) {
            if (crc(start, data.first(length)) != expected) {
                FAIL() << "offset " << offset << " length " << length << " start " << start;
            }
            if (length < max_length) {
                expected = crc_bitwise_update(expected, data[length]);
            }
        }
    }
}

TEST_P(CrcKernel, TwoChunksGiveTheCrcOfTheWhole)
{
    const std::vector<std::uint8_t> bytes = random_bytes(700, random);
    const std::span<const std::uint8_t> data(bytes);
    const std::uint16_t start = random_crc(random);
    const std::uint16_t whole = crc(start, data);
    ASSERT_EQ(whole, crc_bitwise(start, data));
    for (std::size_t split = 0; split <= data.size(); ++split) {
        if (crc(crc(start, data.first(split)), data.subspan(split)) != whole) {
            FAIL() << "split at " << split;
        }
    }
}

TEST_P(CrcKernel, LargeBuffersMatchTheTableReference)
{
    constexpr std::size_t mebibyte = std::size_t{1} << 20U;
    const std::vector<std::uint8_t> bytes = random_bytes(2 * mebibyte + 16, random);
    for (const std::size_t length : {mebibyte, mebibyte + 143, 2 * mebibyte + 15}) {
        const std::span<const std::uint8_t> data(bytes.data() + 1, length);
        const std::uint16_t start = random_crc(random);
        EXPECT_EQ(crc(start, data), crc_by_table(start, data)) << "length " << length;
    }
}

// The fuzzer's check on random cases, for the builds that have no libFuzzer,
// such as a cross build run under an emulator: any length up to 64 KiB
// (most of them short), any offset within a cache line, any split, any
// starting CRC.
TEST_P(CrcKernel, RandomLengthsOffsetsAndSplitsMatchTheTableReference)
{
    constexpr std::size_t max_length = 65536;
    constexpr std::size_t max_offset = 64;
    constexpr int cases = 2000;
    const std::vector<std::uint8_t> buffer = random_bytes(max_offset + max_length, random);
    std::uniform_int_distribution<unsigned> length_bits(0, 16);
    std::uniform_int_distribution<std::size_t> offsets(0, max_offset - 1);
    for (int i = 0; i < cases; ++i) {
        const std::size_t length = std::uniform_int_distribution<std::size_t>(
            0, std::size_t{1} << length_bits(random))(random);
        const std::span<const std::uint8_t> data(buffer.data() + offsets(random), length);
        const std::size_t split = std::uniform_int_distribution<std::size_t>(0, length)(random);
        const std::uint16_t start = random_crc(random);
        const std::uint16_t expected = crc_by_table(start, data);
        const std::uint16_t whole = crc(start, data);
        const std::uint16_t chunked = crc(crc(start, data.first(split)), data.subspan(split));
        if (whole != expected || chunked != expected) {
            FAIL() << "length " << length << " at offset " << (data.data() - buffer.data())
                   << " split at " << split << " start " << start << ": whole " << whole
                   << ", in two chunks " << chunked << ", expected " << expected;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, CrcKernel, testing::ValuesIn(crc_ccitt_kernels_of_this_build()),
                         [](const testing::TestParamInfo<crc_ccitt_kernel_entry>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
