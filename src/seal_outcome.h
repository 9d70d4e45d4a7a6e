// What sealing a target comes back with; the run reports it and cleans up.
#pragma once

#include <cstdint>

#include "failure.h"

struct seal_outcome {
    failure what;
    std::uint16_t crc;    // the payload's CRC, once the whole payload is written
    bool target_changed;  // a byte of the target was written over, or its length changed
};
