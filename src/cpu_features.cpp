#include "cpu_features.h"

bool cpu_has_clmul()
{
#if defined(__x86_64__)
    // Harmless when already done, and needed if called before constructors run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul");
#else
    return false;
#endif
}

bool cpu_has_vpclmul()
{
#if defined(__x86_64__)
    // The avx2 check includes the operating system's support for the
    // 256-bit registers.
    __builtin_cpu_init();
    return cpu_has_clmul() && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("vpclmulqdq");
#else
    return false;
#endif
}
