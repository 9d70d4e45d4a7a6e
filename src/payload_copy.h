// The copy of the payload into the target, the one step both writers take
// for every chunk: a held signal that has arrived stops the copy before the
// chunk is written; otherwise the chunk is folded into the CRC and written.
#pragma once

#include <cstdint>
#include <span>

#include "failure.h"
#include "held_signals.h"
#include "payload_file.h"
#include "seal_settings.h"
#include "target_file.h"

// Writes `lead` (the bytes in front of the payload) and then the payload's
// chunks at the target's position, the first chunk in one write with
// `lead`, and folds every chunk into `crc`. Stops at the first failure.
failure copy_payload_after(std::span<const std::uint8_t> lead, const payload_file& payload,
                           target_file& target, const seal_settings& settings,
                           const held_signals& held, std::uint16_t& crc);
