// Throughput of each CRC kernel from one cache line to well past the caches.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crc_ccitt.h"
#include "crc_ccitt_kernels.h"

namespace {

bool any_cpu()
{
    return true;
}

void crc_kernel(benchmark::State& state, crc_ccitt_kernel kernel, bool (*cpu_runs_it)())
{
    if (kernel == nullptr) {
        state.SkipWithError("kernel not built for this target");
        return;
    }
    if (!cpu_runs_it()) {
        state.SkipWithError("this CPU lacks the kernel's instructions");
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    }
    const std::span<const std::uint8_t> data(bytes);
    for ([[maybe_unused]] auto _ : state) {
        std::uint16_t crc = kernel(crc_ccitt_seed, data);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

#if defined(IMGSEAL_HAVE_CLMUL)
constexpr crc_ccitt_kernel clmul_kernel = crc_ccitt_clmul;
constexpr crc_ccitt_kernel vpclmul_kernel = crc_ccitt_vpclmul;
#else
constexpr crc_ccitt_kernel clmul_kernel = nullptr;
constexpr crc_ccitt_kernel vpclmul_kernel = nullptr;
#endif

constexpr std::int64_t smallest = 64;
constexpr std::int64_t largest = std::int64_t{64} << 20U;

BENCHMARK_CAPTURE(crc_kernel, portable, crc_ccitt_portable, any_cpu)
    ->RangeMultiplier(4)
    ->Range(smallest, largest);
BENCHMARK_CAPTURE(crc_kernel, clmul, clmul_kernel, cpu_has_clmul)
    ->RangeMultiplier(4)
    ->Range(smallest, largest);
BENCHMARK_CAPTURE(crc_kernel, vpclmul, vpclmul_kernel, cpu_has_vpclmul)
    ->RangeMultiplier(4)
    ->Range(smallest, largest);

}  // namespace
