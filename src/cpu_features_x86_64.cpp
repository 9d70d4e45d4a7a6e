// The x86-64 kernels' CPU checks, built without their instruction-set
// flags, so that nothing here uses an instruction the CPU may lack.
#include "cpu_features.h"

bool cpu_has_clmul()
{
    // Harmless when already done, and needed if called before constructors run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul");
}

bool cpu_has_vpclmul()
{
    // The avx2 check includes the operating system's support for the
    // 256-bit registers.
    __builtin_cpu_init();
    return cpu_has_clmul() && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("vpclmulqdq");
}
