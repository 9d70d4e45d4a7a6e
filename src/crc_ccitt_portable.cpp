// The portable CRC kernel: the per-byte update in a loop, on every architecture.
#include "crc_ccitt_kernels.h"

#include "crc_ccitt.h"

std::uint16_t crc_ccitt_portable(std::uint16_t crc, std::span<const std::uint8_t> data)
{
    for (const std::uint8_t byte : data) {
        crc = crc_ccitt_update(crc, byte);
    }
    return crc;
}
