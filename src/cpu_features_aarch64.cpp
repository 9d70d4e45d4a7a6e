// The AArch64 kernel's CPU check, built without the kernel's
// instruction-set flag, so that nothing here uses an instruction the CPU
// may lack.
#include "cpu_features.h"

#include <sys/auxv.h>

bool cpu_has_pmull()
{
    // The kernel's word, set before the program starts: no system call.
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
}
