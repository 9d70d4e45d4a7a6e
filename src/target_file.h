// The target's home: how it is opened and locked, what the run has done to
// it, and how it ends, closed after a success or undone after a failure.
// The writers use it and never call back up; only this module closes or
// removes the target.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>

#include "failure.h"
#include "payload_file.h"

// Decided once, where the target is opened; it says which writer seals it.
enum class target_kind {
    regular_file,  // opened by name, locked, written over in place in one pass
    stream,        // FIFO, pipe, socket or device: streamed, header first
    // One of the tool's own standard streams, which is a regular file:
    // streamed through that descriptor at its position and with its append
    // mode, as any tool writes to standard output.
    standard_stream_file,
};

struct target_file {
    const char* path;
    target_kind kind;
    int fd;  // -1 once closed
    // A regular file's second descriptor, taken before the file is changed:
    // it keeps the file locked once `fd` is closed, until the success
    // report is out or the target is undone. -1 for other kinds.
    int lock_keeper;
    bool created;  // the file did not exist before this run
    bool changed;  // a byte of it was written, or its length changed
    struct stat status;
    // A standard stream that is a file: the stream itself (1 or 2), which
    // still reaches the file once `fd` is closed; where its descriptor stood
    // when the run began (-1 if unknown), and the file's length then.
    int standard_stream;
    off_t stream_start;
    off_t kept_length;
};

// A name that leads to the tool's standard output or standard error is
// that descriptor, as it stands. Any other regular-file target comes back
// locked, and named by its path at the moment the lock was taken. A failure
// leaves the target as it was, and closed.
failure open_target(const char* path, const payload_file& payload, target_file& target);

// For the writers, from the first write or cut of the target on.
inline void note_target_changed(target_file& target)
{
    target.changed = true;
}

// Writes every byte of `bytes` at the target's position. The target counts
// as changed from the first byte that reached it, so a write that failed
// with nothing written leaves the old image whole.
failure write_to_target(target_file& target, std::span<const std::uint8_t> bytes);

// Whether undoing the run's work takes a step of its own (a half image to
// empty and remove), which a signal must not cut short.
bool target_needs_undoing(const target_file& target);

// After a complete seal: closes the image's own descriptor, which reports a
// write error the file system deferred; a block device is synced first. A
// regular file stays locked by its lock keeper.
failure close_target(target_file& target);

// After any failure: a regular file this run changed is emptied through its
// descriptor and its name removed, and one it created is removed; a
// standard stream that is a file is cut back to its length before the run;
// any other stream keeps what it was sent, which can't be taken back.
// Closes everything.
void discard_target(target_file& target);

// Once the success report is out: lets the next run waiting on the file go.
void release_target(target_file& target);
