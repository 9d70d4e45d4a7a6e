// What sealing a target comes back with; the run reports it and, after a
// failure, has the target's home undo what the seal did.
#pragma once

#include <cstdint>

#include "failure.h"

struct seal_outcome {
    failure stopped_by;  // no_failure once the whole image is written
    std::uint16_t crc;   // the payload's CRC, once the whole payload is written
};
