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
