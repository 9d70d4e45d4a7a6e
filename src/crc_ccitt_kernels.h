// The interchangeable bulk CRC kernels behind crc_ccitt_block. Each folds
// `data` into the running `crc` and returns the same value as
// crc_ccitt_update applied to every byte in turn.
#pragma once

#include <cstdint>
#include <span>

std::uint16_t crc_ccitt_portable(std::uint16_t crc, std::span<const std::uint8_t> data);
