// Streaming into a FIFO, a pipe or a device: it can't be written out of
// order, so the header goes first, from a CRC pass ahead of the copy.
#pragma once

#include "payload_file.h"
#include "report.h"
#include "seal_settings.h"
#include "target_file.h"

// Streams the image into `target`, reports, closes it and returns the exit
// status. Nothing written to a stream can be taken back, so a failure is
// only reported.
int stream_into(const payload_file& payload, target_file& target, const seal_settings& settings,
                const report_channel& channel);
