// Streaming into a FIFO, a pipe, a socket or a device, or into one of the
// tool's standard streams that is a file, at its position: neither can be
// written out of order, so the header goes first, from a CRC pass ahead of
// the copy.
#pragma once

#include "held_signals.h"
#include "payload_file.h"
#include "seal_outcome.h"
#include "seal_settings.h"
#include "target_file.h"

// Streams the image into `target` at its descriptor's position, stopping
// early if one of the `held` signals arrives. Reports nothing and leaves
// `target` open, with what it did to it noted there for discard_target.
seal_outcome seal_into_stream(const payload_file& payload, target_file& target,
                              const seal_settings& settings, const held_signals& held);
