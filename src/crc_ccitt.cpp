/*
 * Advances a CRC over a block of data with a kernel chosen for the running CPU.
 */
#include "crc_ccitt.h"

#include "crc_ccitt_kernels.h"

namespace {

crc_ccitt_kernel fastest_kernel()
{
#if defined(IMGSEAL_HAVE_CLMUL)
    if (cpu_has_clmul()) {
        return crc_ccitt_clmul;
    }
#endif
    return crc_ccitt_portable;
}

}  // namespace

std::uint16_t crc_ccitt_block(std::uint16_t crc, std::span<const std::uint8_t> data)
{
    // Chosen on the first call only; the language makes this initialization thread-safe.
    static const crc_ccitt_kernel kernel = fastest_kernel();
    return kernel(crc, data);
}
