// Every message the tool prints, in one place, so each text and its line
// ends are decided once. Messages go to standard output, except in a run
// whose target is standard output itself: there the image must arrive
// alone, so that run's messages go to standard error.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "failure.h"
#include "held_signals.h"

struct report_channel {
    int fd;
    // A held signal that arrives while a message waits on a full stream
    // abandons the message, so the run can still be cleaned up and ended.
    held_signals held;
};

// Standard output, or standard error when `target` is the same file as
// standard output.
report_channel report_channel_for(const struct stat& target);

inline report_channel standard_output_channel()
{
    return {1, no_held_signals()};
}

// Each returns true once the whole message has been written.
bool report_usage(const report_channel& channel);
bool report_payload_length(const report_channel& channel, std::int32_t length);
bool report_written(const report_channel& channel, std::uint16_t crc, const char* target_path);
// Nothing is printed for failure_kind::interrupted or unreported.
bool report_failure(const report_channel& channel, failure what, const char* payload_path,
                    const char* target_path);
