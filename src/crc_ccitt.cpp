#include "crc_ccitt.h"

#include "crc_ccitt_kernels.h"

std::uint16_t crc_ccitt_block(std::uint16_t crc, std::span<const std::uint8_t> data)
{
    return crc_ccitt_portable(crc, data);
}
