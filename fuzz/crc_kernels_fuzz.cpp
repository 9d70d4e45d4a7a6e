// Checks every bulk CRC kernel, and the one chosen for this CPU, against the
// tests' reference (tests/harness/crc_reference.h, which shares no code with the
// tool's), over any starting CRC, any data, any split into two chunks and any
// alignment of the data. Short data is checked against the bitwise form too.
//
// Input layout: bytes 0-1 the starting CRC (low byte first), bytes 2-3 the
// split point, byte 4 the alignment offset, the rest the data. Missing header
// bytes count as 0, so every input is a valid case.

#include <sanitizer/asan_interface.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "crc_ccitt_kernels.h"
#include "crc_reference.h"

namespace {

constexpr std::size_t header_size = 5;
// Longer data is fuzzed by its prefix; the fuzz runs pass -max_len=65536
// (fuzz/CMakeLists.txt).
constexpr std::size_t max_data_size = 65536;
// Covers every offset within a cache line, so every vector alignment.
constexpr std::size_t max_offset = 64;

struct fuzz_case {
    std::uint16_t crc;
    std::size_t split;  // within the data
    std::size_t offset;
    std::span<const std::uint8_t> data;
};

fuzz_case parse(std::span<const std::uint8_t> input)
{
    std::array<std::uint8_t, header_size> header{};
    for (std::size_t i = 0; i < header_size && i < input.size(); ++i) {
        header[i] = input[i];
    }
    const std::span<const std::uint8_t> data =
        input.size() > header_size ? input.subspan(header_size) : std::span<const std::uint8_t>{};
    const std::size_t size = data.size() < max_data_size ? data.size() : max_data_size;
    const auto split_field = static_cast<std::size_t>(header[2] | (header[3] << 8U));
    return {static_cast<std::uint16_t>(header[0] | (header[1] << 8U)), split_field % (size + 1),
            header[4] % max_offset, data.first(size)};
}

// Up to this length the slow bitwise form checks the table form too.
constexpr std::size_t max_bitwise_size = 1024;

// what: the kernel or form; how: whole or in two chunks.
void expect_equal(const char* what, const char* how, std::uint16_t got, std::uint16_t want,
                  const fuzz_case& c)
{
    if (got == want) {
        return;
    }
    (void)std::fprintf(stderr,
                       "%s %s = 0x%04X, expected 0x%04X (start CRC 0x%04X, %zu bytes at offset "
                       "%zu, split at %zu)\n",
                       what, how, unsigned{got}, unsigned{want}, unsigned{c.crc}, c.data.size(),
                       c.offset, c.split);
    std::abort();
}

void check_kernels(const fuzz_case& c)
{
    const std::uint16_t want = crc_by_table(c.crc, c.data);
    if (c.data.size() <= max_bitwise_size) {
        expect_equal("crc_by_table", "whole", want, crc_bitwise(c.crc, c.data), c);
    }
    const std::span<const std::uint8_t> first = c.data.first(c.split);
    const std::span<const std::uint8_t> rest = c.data.subspan(c.split);

    const crc_ccitt_kernel fastest = crc_ccitt_fastest_kernel();
    expect_equal("crc_ccitt_fastest_kernel", "whole", fastest(c.crc, c.data), want, c);
    expect_equal("crc_ccitt_fastest_kernel", "in two chunks", fastest(fastest(c.crc, first), rest),
                 want, c);
    for (const crc_ccitt_kernel_entry& entry : crc_ccitt_kernels_of_this_build()) {
        if (!entry.runs_here()) {
            continue;
        }
        expect_equal(entry.name, "whole", entry.kernel(c.crc, c.data), want, c);
        expect_equal(entry.name, "in two chunks", entry.kernel(entry.kernel(c.crc, first), rest),
                     want, c);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzz_case input = parse({data, size});

    // The data moved to the chosen offset from a 64-byte boundary. Under
    // AddressSanitizer the unused bytes on either side are poisoned, so a
    // kernel that reads outside its span fails here as it would on the heap.
    alignas(max_offset) std::array<std::uint8_t, max_offset + max_data_size> buffer;
    const std::span<std::uint8_t> moved{buffer.data() + input.offset, input.data.size()};
    for (std::size_t i = 0; i < moved.size(); ++i) {
        moved[i] = input.data[i];
    }
    ASAN_POISON_MEMORY_REGION(buffer.data(), input.offset);
    ASAN_POISON_MEMORY_REGION(moved.data() + moved.size(),
                              buffer.size() - input.offset - moved.size());

    check_kernels({input.crc, input.split, input.offset, moved});

    ASAN_UNPOISON_MEMORY_REGION(buffer.data(), buffer.size());
    return 0;
}
