// The one list of the kernels this build has. CMake adds a kernel's file,
// its CPU check's file and the macro that brings in its row together, for
// the architecture the compiler targets.
#include "crc_ccitt_kernels.h"

#include "cpu_features.h"

namespace {

bool any_cpu()
{
    return true;
}

constexpr crc_ccitt_kernel_entry kernels[] = {
#if defined(IMGSEAL_HAVE_CLMUL)
    {"vpclmul", crc_ccitt_vpclmul, cpu_has_vpclmul, "pclmulqdq avx2 vpclmulqdq"},
    {"clmul", crc_ccitt_clmul, cpu_has_clmul, "pclmulqdq"},
#endif
#if defined(IMGSEAL_HAVE_PMULL)
    {"pmull", crc_ccitt_pmull, cpu_has_pmull, "pmull"},
#endif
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
