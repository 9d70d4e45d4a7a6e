// What every kind of target is written with, fixed before the target opens.
#pragma once

#include <cstdint>
#include <span>

#include "crc_ccitt_kernels.h"

struct seal_settings {
    std::uint16_t build_id;
    crc_ccitt_kernel crc;            // the fastest kernel this CPU runs
    std::span<std::uint8_t> buffer;  // every chunk of the payload passes through it
};
