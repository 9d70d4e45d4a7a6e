// Sealing into a regular file: one pass, written over the old image in
// place rather than emptying it first; emptied and written once more only
// where the overwrite ran out of space.
#pragma once

#include "held_signals.h"
#include "payload_file.h"
#include "seal_outcome.h"
#include "seal_settings.h"
#include "target_file.h"

// Writes the image into the locked `target`, stopping early if one of the
// `held` signals arrives. Reports nothing and leaves `target` open, with
// what it did to it noted there for discard_target.
seal_outcome seal_into_regular_file(const payload_file& payload, target_file& target,
                                    const seal_settings& settings, const held_signals& held);
