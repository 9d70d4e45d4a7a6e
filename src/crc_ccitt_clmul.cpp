// CRC-16/MCRF4XX by carry-less multiplication on x86-64 (PCLMULQDQ): eight
// 16-byte blocks folded at a time, then one, then the final reduction.

#include <cstdint>
#include <span>

#include "crc_ccitt_clmul_ops.h"
#include "crc_ccitt_folding.h"
#include "crc_ccitt_kernels.h"

std::uint16_t crc_ccitt_clmul(std::uint16_t crc, std::span<const std::uint8_t> data)
{
    return crc_ccitt_folding::crc_of<clmul_ops>(crc, data);
}
