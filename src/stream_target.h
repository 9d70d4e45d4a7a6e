// Streaming into a FIFO, a pipe, a socket or a device: it can't be written
// out of order, so the header goes first, from a CRC pass ahead of the copy.
#pragma once

#include "payload_file.h"
#include "seal_outcome.h"
#include "seal_settings.h"
#include "target_file.h"

// Streams the image into `target`. Reports nothing and leaves `target`
// open; nothing written to a stream can be taken back, so a failure is
// only reported.
seal_outcome stream_into(const payload_file& payload, target_file& target,
                         const seal_settings& settings);
