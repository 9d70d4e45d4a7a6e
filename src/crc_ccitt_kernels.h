// The interchangeable bulk CRC kernels. Each folds `data` into the running
// `crc` and returns the same value as crc_ccitt_update applied to every byte
// in turn, so chunks may be fed one after another.
#pragma once

#include <cstdint>
#include <span>

#include "cpu_features.h"

using crc_ccitt_kernel = std::uint16_t (*)(std::uint16_t crc, std::span<const std::uint8_t> data);

std::uint16_t crc_ccitt_portable(std::uint16_t crc, std::span<const std::uint8_t> data);

#if defined(IMGSEAL_HAVE_CLMUL)
// Carry-less multiply folding; only call it when cpu_has_clmul() is true.
std::uint16_t crc_ccitt_clmul(std::uint16_t crc, std::span<const std::uint8_t> data);
// The same, two blocks at a time; only call it when cpu_has_vpclmul() is true.
std::uint16_t crc_ccitt_vpclmul(std::uint16_t crc, std::span<const std::uint8_t> data);
#endif

// The fastest kernel this CPU runs. Chosen once per run and handed down.
crc_ccitt_kernel crc_ccitt_fastest_kernel();
