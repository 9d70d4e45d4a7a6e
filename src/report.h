// Every message the tool prints, in one place, so each text and its line
// ends are decided once, and where they go. Messages go to standard output;
// where that is the target, the image must arrive alone, so they go to
// standard error, and where that is the target too, nowhere: the exit
// status alone tells the outcome. Where a stream can't be told apart from
// the target, no message can be delivered. Each report is one write, so the
// lines of runs in parallel never interleave in a shared log.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "failure.h"
#include "held_signals.h"
#include "standard_streams.h"

struct message_stream {
    int fd;  // 1 or 2; -1: nowhere
    // Nowhere, because both streams are the target: a message counts as
    // delivered. Nowhere for any other reason, it can't be delivered, so a
    // success is never claimed unheard.
    bool both_streams_are_target;
    // The stream's file type (its S_IFMT bits) as the run read it at its
    // start, which tells how to write to it without another query; 0 where
    // it was not read.
    mode_t file_type;
};

inline message_stream standard_output_messages()
{
    return {standard_stream_descriptor(standard_stream::output), false, 0};
}

// Where the messages of a run into `target` go. Known before the target is
// opened, from its name, so even a refusal never lands in it; chosen again
// from the opened target, should the name lead elsewhere by then. A name
// that spells a stream but leads nowhere (no /proc) is that stream. A
// stream that can't be told apart from the target (its status, or the
// name's, can't be read) is never written to.
message_stream message_stream_for(const standard_streams& streams, const char* target_path);
message_stream message_stream_for(const standard_streams& streams, const struct stat& target);

// Each returns true once the whole message has been delivered (or at once,
// where both streams are the target).
bool report_usage(message_stream messages);
bool report_help(message_stream messages);
bool report_version(message_stream messages);

// A refusal before the target is open: the payload or the target unopenable,
// too large, or the same file.
bool report_refusal(message_stream messages, failure what, const char* payload_path,
                    const char* target_path);

// The reports of a run that got as far as sealing, each starting with the
// payload length: the CRC written and the target, or what went wrong
// (nothing at all for an interrupted run). A held signal that has arrived
// abandons the report, even while the report waits on a full stream.
bool report_success(message_stream messages, const held_signals& held, std::int32_t length,
                    std::uint16_t crc, const char* target_path);
bool report_failure(message_stream messages, const held_signals& held, failure what,
                    std::int32_t length, const char* payload_path, const char* target_path);
