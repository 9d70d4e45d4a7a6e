// The list of the kernels this build has, from crc_ccitt_kernel_list.h, and
// the choice among them.
#include "crc_ccitt_kernels.h"

namespace {

bool any_cpu()
{
    return true;
}

// A row's architecture is the compiler's name for it, so the list holds the
// kernels of the architecture the compiler targets, whose files CMake builds
// by the same test (CMakeLists.txt). Another architecture's kernels need a
// pair here.
#if defined(__x86_64__)
#define IMGSEAL_ON_x86_64(...) __VA_ARGS__
#else
#define IMGSEAL_ON_x86_64(...)
#endif
#if defined(__aarch64__)
#define IMGSEAL_ON_aarch64(...) __VA_ARGS__
#else
#define IMGSEAL_ON_aarch64(...)
#endif

constexpr crc_ccitt_kernel_entry kernels[] = {
#define CRC_CCITT_KERNEL(name, architecture, instruction_set_flags, cpuinfo_flags) \
    IMGSEAL_ON_##architecture(                                                     \
        {#name, crc_ccitt_##name, crc_ccitt_##name##_runs_here, cpuinfo_flags}, )
#include "crc_ccitt_kernel_list.h"
#undef CRC_CCITT_KERNEL
    {"portable", crc_ccitt_portable, any_cpu, ""},
};

}  // namespace

std::span<const crc_ccitt_kernel_entry> crc_ccitt_kernels_of_this_build()
{
    return kernels;
}

crc_ccitt_kernel crc_ccitt_fastest_kernel()
{
    for (const crc_ccitt_kernel_entry& entry : kernels) {
        if (entry.runs_here()) {
            return entry.kernel;
        }
    }
    return crc_ccitt_portable;
}
