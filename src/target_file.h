// The target's home: how it is opened and locked, what the run has done to
// it, and how it ends, closed after a success or undone after a failure.
// It is the only code that calls the system on the target: the writers
// never touch its descriptor but write, cut and reserve through it, and
// each of those calls notes what it did to the file for the undoing. The
// writers never call back up; only this module closes or removes the
// target.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "failure.h"
#include "payload_file.h"
#include "standard_streams.h"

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
    // A call ahead of the writes (space asked for, a trial cut) may have
    // changed the file's length and time stamp, even where it failed.
    bool reserved;
    // Read once the file is opened and locked: the length and time stamps
    // that an early failure puts back.
    struct stat status;
    // A standard stream that is a file: the stream itself, which still
    // reaches the file once `fd` is closed (none for other kinds); where its
    // descriptor stood when the run began (-1 if unknown), and the file's
    // length then.
    standard_stream stream;
    off_t stream_start;
    off_t kept_length;
};

// A name that leads to the tool's standard output or standard error, as
// `streams` found them, is that descriptor, as it stands; so is a name that
// spells one of them but leads nowhere. Any other regular-file target comes
// back locked, and named by its path at the moment the lock was taken. A
// failure leaves the target as it was, and closed.
failure open_target(const char* path, const payload_file& payload, const standard_streams& streams,
                    target_file& target);

// What the writers do to the target. The target counts as changed from the
// first byte that reached it or the first change of its length, so a call
// that failed having done nothing leaves the old image whole.

// Writes every byte of `bytes` at the target's position, moving it on; or
// at `offset`, leaving the position where it was.
failure write_to_target(target_file& target, std::span<const std::uint8_t> bytes);
// The same for `lead` and then `bytes`, in one write where it can be.
failure write_to_target(target_file& target, std::span<const std::uint8_t> lead,
                        std::span<const std::uint8_t> bytes);
failure write_to_target_at(target_file& target, std::span<const std::uint8_t> bytes, off_t offset);

// Cuts the target to `length` bytes, leaving its position where it was.
failure cut_target(target_file& target, off_t length);

// Whether the target may be cut, asked before a byte of it changes: a
// sandbox may grant writing a file but not cutting it (Landlock's truncate
// right), and it refuses a cut to the file's own length the same way. That
// trial cut dates the file; discard_target puts the time stamps back.
failure check_target_can_be_cut(target_file& target);

// Empties the target and puts its position back at its start, to write the
// image once more from nothing.
failure empty_target(target_file& target);

// Reserves the target's space from `offset` up to `length` at once. Where
// the file system has no room for them the failure says so, and
// discard_target gives back whatever part was taken; where it can't reserve
// space at all, the writes take it as they go.
failure reserve_target_space(target_file& target, off_t offset, off_t length);

// The type of the file system the target is on (statfs's f_type), or 0
// where it can't be read.
long target_file_system(const target_file& target);

// Grows a pipe target's buffer to at least `size` bytes. Only ever grown;
// a refusal (an unprivileged user's pipe limit) leaves it as it is, and a
// target that is no pipe is left alone.
void widen_target_pipe(const target_file& target, std::size_t size);

// Whether undoing the run's work takes a step of its own (a half image to
// empty and remove), which a signal must not cut short.
bool target_needs_undoing(const target_file& target);

// After a complete seal: closes the image's own descriptor, which reports a
// write error the file system deferred; a block device is synced first. A
// regular file stays locked by its lock keeper.
failure close_target(target_file& target);

// After any failure: a regular file this run changed is emptied through its
// descriptor and its name removed, and one it created is removed; one that
// outlives its removal is dated at the epoch. A regular file no byte of the
// image reached gets back the length and time stamps a reservation moved. A
// standard stream that is a file is cut back to its length before the run;
// any other stream keeps what it was sent, which can't be taken back.
// Closes everything.
void discard_target(target_file& target);

// Once the success report is out: lets the next run waiting on the file go.
void release_target(target_file& target);
