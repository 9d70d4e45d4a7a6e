// The clmul kernel's CPU check, built without the kernel's instruction-set
// flags, so that nothing here uses an instruction the CPU may lack.
#include "crc_ccitt_kernels.h"

bool crc_ccitt_clmul_runs_here()
{
    // Harmless when already done, and needed if called before constructors run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul");
}
