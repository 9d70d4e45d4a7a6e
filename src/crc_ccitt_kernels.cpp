#include "crc_ccitt_kernels.h"

crc_ccitt_kernel crc_ccitt_fastest_kernel()
{
#if defined(IMGSEAL_HAVE_CLMUL)
    if (cpu_has_vpclmul()) {
        return crc_ccitt_vpclmul;
    }
    if (cpu_has_clmul()) {
        return crc_ccitt_clmul;
    }
#endif
    return crc_ccitt_portable;
}
