// Throughput of each CRC kernel of this build, from one cache line to well
// past the caches.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crc_ccitt.h"
#include "crc_ccitt_kernels.h"

namespace {

void crc_kernel(benchmark::State& state, const crc_ccitt_kernel_entry& entry)
{
    // Running the kernel unchecked could raise an illegal instruction; returning here marks only
    // this benchmark as failed and lets the others go on.
    if (!entry.runs_here()) {
        state.SkipWithError("this CPU lacks the kernel's instructions");
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The product alone repeats every 256 bytes; adding i >> 9 shifts the pattern by one every
        // 512, so byte 0 is 0 and byte 512 is 1.
        bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    }
    const std::span<const std::uint8_t> data(bytes);
    for ([[maybe_unused]] auto _ : state) {
        std::uint16_t crc = entry.kernel(crc_ccitt_seed, data);
        // Without this use of the result the compiler could drop the kernel call.
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

constexpr std::int64_t smallest = 64;
// 64 MiB is 64 * 4^10, so steps of 4 from the smallest size land on it exactly: 11 sizes.
constexpr std::int64_t largest = std::int64_t{64} << 20U;

}  // namespace

int main(int argc, char** argv)
{
    for (const crc_ccitt_kernel_entry& entry : crc_ccitt_kernels_of_this_build()) {
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks): the library keeps it
        benchmark::RegisterBenchmark(("crc_kernel/" + std::string(entry.name)).c_str(), crc_kernel,
                                     entry)
            ->RangeMultiplier(4)
            ->Range(smallest, largest);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
