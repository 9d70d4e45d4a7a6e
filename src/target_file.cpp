#include "target_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "file_identity.h"
#include "file_io.h"

namespace {

constexpr failure unopenable{failure_kind::target_unopenable, 0};

bool is_a_stream(standard_stream stream)
{
    return stream == standard_stream::output || stream == standard_stream::error;
}

// Notes a write that put at least a byte into the target.
failure noted(target_file& target, write_result written)
{
    if (written.count > 0) {
        target.changed = true;
    }
    return write_failure(written.error);
}

// Waits for any other run writing this file to finish. A file system that
// can't lock is written unlocked, as it would be by any other tool.
void lock_exclusively(int fd)
{
    (void)retried_while_interrupted([fd] { return flock(fd, LOCK_EX); });
}

// Opened for writing as `>` opens it (O_CREAT) but never emptied: a target
// that turns out to be the payload itself (by hard or symbolic link, or the
// same path) is refused before a byte of it is lost, an existing image is
// written over in place, and the kernel's protections for sticky folders
// such as /tmp (fs.protected_regular, fs.protected_fifos) refuse a file or
// FIFO another user planted there, as they refuse `cat p > /tmp/fw.img`.
// Made exclusively first, so that a run that fails before writing anything
// knows whether it made the file.
int open_for_writing(const char* path, bool& created)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
    const int made = open(path, flags | O_EXCL, 0666);
    created = made >= 0;
    if (made >= 0 || errno != EEXIST) {
        return made;
    }
    // A dangling symbolic link creates the file it points to. That file,
    // or one another process made meanwhile, is only taken for ours once
    // locked, while it is still empty.
    struct stat behind;
    const bool dangling = stat(path, &behind) != 0 && errno == ENOENT;
    const int opened = open(path, flags, 0666);
    created = opened >= 0 && dangling;
    return opened;
}

// A name that spells one of the streams is never made as a file of that
// name (a chroot's /dev without the link): where it leads nowhere, it is
// the stream itself.
int open_named_target(const char* path, bool& created)
{
    if (standard_stream_spelled(path) == standard_stream::none) {
        return open_for_writing(path, created);
    }
    created = false;
    return open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

// A standard stream is written through its descriptor, at its position and
// with its append mode, as a tool writing to its standard output would,
// where the name opened again would start at 0. It is taken in a descriptor
// of its own, so that closing that reports what the file system deferred.
failure open_standard_stream(standard_stream stream, const payload_file& payload,
                             target_file& target)
{
    target.fd = fcntl(standard_stream_descriptor(stream), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (target.fd < 0 || fstat(target.fd, &target.status) != 0) {
        close_descriptor(target.fd);
        return unopenable;
    }
    if (same_file(target.status, payload.status)) {
        close_descriptor(target.fd);
        return {failure_kind::target_is_payload, 0};
    }
    if (S_ISREG(target.status.st_mode)) {
        target.kind = target_kind::standard_stream_file;
        target.stream = stream;
        target.stream_start = lseek(target.fd, 0, SEEK_CUR);
        target.kept_length = target.status.st_size;
    }
    return no_failure;
}

// Removes the entry that is the file itself: a symbolic link that led to it
// is left dangling rather than pointing at an empty file.
void remove_name(const target_file& target)
{
    char entry[PATH_MAX];
    if (entry_that_is(target.path, target.status, entry)) {
        (void)unlink(entry);
    }
}

// The open gives up on a file this run has just made, before it could read
// its status: known only by its name now, it goes as long as that still
// leads to an empty regular file, so that no empty file is left to pass for
// an image that is up to date.
void forget_made_file(target_file& target)
{
    if (target.created && stat(target.path, &target.status) == 0 &&
        S_ISREG(target.status.st_mode) && target.status.st_size == 0) {
        remove_name(target);
    }
    close_descriptor(target.fd);
}

// Locks a regular file and checks that the path still names it. Returns
// false if it must be opened again.
bool lock_regular_file(target_file& target)
{
    lock_exclusively(target.fd);
    // The run we waited for may have removed the file in its cleanup, or
    // another may have put a new one in its place: an image written into a
    // file the path no longer names would be lost.
    return path_leads_to(target.path, target.status) && fstat(target.fd, &target.status) == 0;
}

// Before a byte of the image reached the file only the reservation can have
// changed it, and a build must still see it as it was. ext4 dates the file
// as a reservation begins, even one it then refuses (a file-size limit),
// and grows it by each part it takes: a length that moved goes back, and a
// time stamp that moved too. Linux dates a file at every ftruncate, even to
// the length it has, so a file of the right length is not cut. Only the
// file's owner (or root) may set a time: for anyone else the file keeps the
// later time, and the run fails as it would have. False where the length
// could not be put back.
bool undo_reservation(const target_file& target, int file)
{
    struct stat now {};
    const bool length_moved = fstat(file, &now) != 0 || now.st_size != target.status.st_size;
    if (length_moved && ftruncate(file, target.status.st_size) != 0) {
        return false;
    }
    if (length_moved || !same_modification_time(now, target.status)) {
        const timespec noted[2] = {target.status.st_atim, target.status.st_mtim};
        (void)futimens(file, noted);
    }
    return true;
}

// An emptied file that still has a name (in a folder the run may not remove
// from, bind-mounted into place, or by a hard link) is newer than its
// payload, which a build would take for an image up to date. Dated at the
// epoch, it is older than anything it could be made from. Where the time
// can't be set (a file another user owns) it keeps the time of the emptying,
// and the run fails as it would have.
void date_at_epoch_if_still_named(int file)
{
    struct stat now {};
    if (fstat(file, &now) == 0 && now.st_nlink == 0) {
        return;
    }
    const timespec epoch[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 0, .tv_nsec = 0}};
    (void)futimens(file, epoch);
}

}  // namespace

failure open_target(const char* path, const payload_file& payload, const standard_streams& streams,
                    target_file& target)
{
    target = {.path = path,
              .kind = target_kind::stream,
              .fd = -1,
              .lock_keeper = -1,
              .created = false,
              .changed = false,
              .reserved = false,
              .status = {},
              .stream = standard_stream::none,
              .stream_start = -1,
              .kept_length = 0};
    for (;;) {
        target.fd = open_named_target(path, target.created);
        if (target.fd < 0) {
            // A name such as /dev/stdout that leads to a standard stream
            // which can't be opened by name again (a socket, ENXIO; a file
            // the caller could open and this run can't; no /proc) is known
            // by its status, or by its spelling.
            if (const standard_stream stream = standard_stream_named(streams, path);
                is_a_stream(stream)) {
                return open_standard_stream(stream, payload, target);
            }
            // A payload that can't be opened for writing is still the payload.
            return path_leads_to(path, payload.status) ? failure{failure_kind::target_is_payload, 0}
                                                       : unopenable;
        }
        if (fstat(target.fd, &target.status) != 0) {
            forget_made_file(target);
            return unopenable;
        }
        // The payload existed before this run: it can't be a file it made.
        if (same_file(target.status, payload.status)) {
            close_descriptor(target.fd);
            return {failure_kind::target_is_payload, 0};
        }
        // Only a file that was there before can be one of the streams.
        // Written by name, a file that may be one would be written over from
        // its start, and what the stream's earlier writers put there lost; a
        // pipe or a device has no start to go back to.
        const standard_stream stream = target.created
                                           ? standard_stream::none
                                           : standard_stream_that_is(streams, target.status);
        if (is_a_stream(stream) ||
            (stream == standard_stream::unknown && S_ISREG(target.status.st_mode))) {
            close_descriptor(target.fd);
            return is_a_stream(stream) ? open_standard_stream(stream, payload, target) : unopenable;
        }
        if (!S_ISREG(target.status.st_mode)) {
            return no_failure;
        }
        target.kind = target_kind::regular_file;
        if (lock_regular_file(target)) {
            target.created = target.created && target.status.st_size == 0;
            // Taken now, while a lack of descriptors can still leave the
            // previous image as it was.
            target.lock_keeper = fcntl(target.fd, F_DUPFD_CLOEXEC, 0);
            if (target.lock_keeper < 0) {
                discard_target(target);
                return unopenable;
            }
            return no_failure;
        }
        close_descriptor(target.fd);
    }
}

failure write_to_target(target_file& target, std::span<const std::uint8_t> bytes)
{
    return noted(target, write_fully(target.fd, bytes));
}

failure write_to_target(target_file& target, std::span<const std::uint8_t> lead,
                        std::span<const std::uint8_t> bytes)
{
    return noted(target, write_fully(target.fd, lead, bytes));
}

failure write_to_target_at(target_file& target, std::span<const std::uint8_t> bytes, off_t offset)
{
    return noted(target, write_fully_at(target.fd, bytes, offset));
}

failure cut_target(target_file& target, off_t length)
{
    if (ftruncate(target.fd, length) != 0) {
        return write_failure(errno);
    }
    target.changed = true;
    return no_failure;
}

failure check_target_can_be_cut(target_file& target)
{
    target.reserved = true;
    return ftruncate(target.fd, target.status.st_size) == 0 ? no_failure : write_failure(errno);
}

failure empty_target(target_file& target)
{
    if (const failure cut = cut_target(target, 0); failed(cut)) {
        return cut;
    }
    return lseek(target.fd, 0, SEEK_SET) == 0 ? no_failure : write_failure(errno);
}

// What a reservation took, even one that failed, is given back by
// discard_target once the run has failed.
failure reserve_target_space(target_file& target, off_t offset, off_t length)
{
    target.reserved = true;
    const int reserved =
        retried_while_interrupted([&] { return fallocate(target.fd, 0, offset, length - offset); });
    const int error = reserved == 0 ? 0 : errno;
    if (error != ENOSPC && error != EDQUOT && error != EFBIG) {
        return no_failure;  // reserved, or not supported here
    }
    return write_failure(error);
}

long target_file_system(const target_file& target)
{
    struct statfs file_system;
    return fstatfs(target.fd, &file_system) == 0 ? static_cast<long>(file_system.f_type) : 0;
}

void widen_target_pipe(const target_file& target, std::size_t size)
{
    if (!S_ISFIFO(target.status.st_mode)) {
        return;
    }
    const int now = fcntl(target.fd, F_GETPIPE_SZ);
    if (now >= 0 && static_cast<std::size_t>(now) < size) {
        (void)fcntl(target.fd, F_SETPIPE_SZ, static_cast<int>(size));
    }
}

bool target_needs_undoing(const target_file& target)
{
    return target.kind != target_kind::stream;
}

// A block device takes writes into its cache and reports a failed write-back
// only to a sync, so success waits for the bytes to reach it.
failure close_target(target_file& target)
{
    const int synced = S_ISBLK(target.status.st_mode) && fdatasync(target.fd) != 0 ? errno : 0;
    const int closed = close(target.fd) != 0 ? errno : 0;
    target.fd = -1;
    return write_failure(synced != 0 ? synced : closed);
}

// A half-written image would pass for a finished one by its name and time
// stamp. Emptying it through the descriptor reaches every name it has (hard
// links, /dev/fd/N, a folder we may not remove from). The lock goes with
// the last close, after the removal, so a run waiting for it sees that the
// path no longer names this file.
void discard_target(target_file& target)
{
    if (target.kind == target_kind::regular_file) {
        const int file = target.lock_keeper >= 0 ? target.lock_keeper : target.fd;
        if (!target.changed && target.reserved && !undo_reservation(target, file)) {
            target.changed = true;
        }
        if (target.changed) {
            if (ftruncate(file, 0) != 0) {
                // Nothing more to try: removing the name is what is left.
            }
        }
        if (target.changed || target.created) {
            remove_name(target);
            date_at_epoch_if_still_named(file);
        }
    } else if (target.kind == target_kind::standard_stream_file && target.changed) {
        // What was there before stays; the part of an image after it goes,
        // and the next writer of the stream goes on from where the run began.
        const int file = target.fd >= 0 ? target.fd : standard_stream_descriptor(target.stream);
        if (ftruncate(file, target.kept_length) != 0) {
            // Nothing more to try: a stream has no name to remove.
        }
        if (target.stream_start >= 0) {
            (void)lseek(file, target.stream_start, SEEK_SET);
        }
    }
    close_descriptor(target.fd);
    release_target(target);
}

void release_target(target_file& target)
{
    close_descriptor(target.lock_keeper);
}
