// The pmull kernel's CPU check, built without the kernel's instruction-set
// flag, so that nothing here uses an instruction the CPU may lack.
#include <sys/auxv.h>

#include "crc_ccitt_kernels.h"

bool crc_ccitt_pmull_runs_here()
{
    // PMULL, of the cryptographic extension, as the operating system
    // reports it in the auxiliary vector: the kernel's word, set before the
    // program starts, so no system call.
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
}
