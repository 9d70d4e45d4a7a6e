// What sealing a target comes back with; the run reports it and, after a
// failure, has the target's home undo what the seal did.
#pragma once

#include <cstdint>

#include "crc_ccitt.h"
#include "failure.h"

struct seal_outcome {
    failure stopped_by;  // no_failure once the whole image is written
    std::uint16_t crc;   // the payload's CRC; the seed after a failure
};

// The outcome of a seal that ended with `stopped_by`, having computed `crc`:
// a failed seal has no CRC to claim.
constexpr seal_outcome seal_ended(failure stopped_by, std::uint16_t crc)
{
    return {stopped_by, failed(stopped_by) ? crc_ccitt_seed : crc};
}
