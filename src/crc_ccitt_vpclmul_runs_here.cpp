// The vpclmul kernel's CPU check, built without the kernel's
// instruction-set flags, so that nothing here uses an instruction the CPU
// may lack. The kernel hands what is left after its bulk to the clmul
// kernel, so it needs what that one needs too.
#include "crc_ccitt_kernels.h"

bool crc_ccitt_vpclmul_runs_here()
{
    // The avx2 check includes the operating system's support for the
    // 256-bit registers.
    __builtin_cpu_init();
    return crc_ccitt_clmul_runs_here() && __builtin_cpu_supports("avx2") &&
           __builtin_cpu_supports("vpclmulqdq");
}
