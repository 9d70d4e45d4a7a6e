#include "target_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "file_identity.h"
#include "file_io.h"

namespace {

constexpr failure unopenable{failure_kind::target_unopenable, 0};

void close_descriptor(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Waits for any other run writing this file to finish. A file system that
// can't lock is written unlocked, as it would be by any other tool.
void lock_exclusively(int fd)
{
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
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

// Which of the tool's own standard streams open for writing `file` is: 1 or
// 2, 0 for neither, or -1 where a stream's status can't be read, so that it
// can't be told. Such a stream is written through its descriptor, at its
// position and with its append mode, as a tool writing to its standard
// output would, where the name opened again would start at 0.
int standard_stream_that_is(const struct stat& file)
{
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        const int flags = fcntl(stream, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            continue;
        }
        struct stat status;
        if (fstat(stream, &status) != 0) {
            return -1;
        }
        if (same_file(status, file)) {
            return stream;
        }
    }
    return 0;
}

// A name such as /dev/stdout that leads to a standard stream which can't be
// opened by name again (a socket, ENXIO; a file the caller could open and
// this run can't) is known by its status.
int standard_stream_named(const char* path)
{
    struct stat named;
    return stat(path, &named) == 0 ? standard_stream_that_is(named) : -1;
}

// Takes a standard stream as the target, in a descriptor of its own so
// that closing it reports what the file system deferred.
failure open_standard_stream(int stream, const payload_file& payload, target_file& target)
{
    target.fd = fcntl(stream, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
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
        target.standard_stream = stream;
        target.stream_start = lseek(target.fd, 0, SEEK_CUR);
        target.kept_length = target.status.st_size;
    }
    return no_failure;
}

// The kernel's own limit on symbolic links followed in one lookup.
constexpr int max_link_hops = 40;

// Removes the entry that is the file itself, found by following the name
// link by link as the kernel does: a symbolic link is left dangling rather
// than pointing at an empty file. Each step is a name relative to the
// working folder or absolute, never a resolved whole path, so this works
// from a working folder deeper than PATH_MAX too.
void remove_name(const target_file& target)
{
    char name[PATH_MAX];
    const std::size_t path_length = std::strlen(target.path);
    if (path_length >= sizeof name) {
        return;
    }
    std::memcpy(name, target.path, path_length + 1);
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        struct stat entry;
        if (lstat(name, &entry) != 0) {
            return;
        }
        if (same_file(entry, target.status)) {
            (void)unlink(name);
            return;
        }
        char link[PATH_MAX];
        const ssize_t length = S_ISLNK(entry.st_mode) ? readlink(name, link, sizeof link) : -1;
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) {
            return;
        }
        // A relative link leads on from the folder that holds it.
        const char* const slash = std::strrchr(name, '/');
        const std::size_t folder =
            link[0] == '/' || slash == nullptr ? 0 : static_cast<std::size_t>(slash - name) + 1;
        if (folder + static_cast<std::size_t>(length) >= sizeof name) {
            return;
        }
        std::memcpy(name + folder, link, static_cast<std::size_t>(length));
        name[folder + static_cast<std::size_t>(length)] = '\0';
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

}  // namespace

failure open_target(const char* path, const payload_file& payload, target_file& target)
{
    target = {path, target_kind::stream, -1, -1, false, false, {}, -1, -1, 0};
    for (;;) {
        target.fd = open_for_writing(path, target.created);
        if (target.fd < 0) {
            if (const int stream = standard_stream_named(path); stream > 0) {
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
        const int stream = target.created ? 0 : standard_stream_that_is(target.status);
        if (stream > 0 || (stream < 0 && S_ISREG(target.status.st_mode))) {
            close_descriptor(target.fd);
            return stream > 0 ? open_standard_stream(stream, payload, target) : unopenable;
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
    const write_result written = write_fully(target.fd, bytes);
    if (written.count > 0) {
        note_target_changed(target);
    }
    return write_outcome(written.error);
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
    return write_outcome(synced != 0 ? synced : closed);
}

// A half-written image would pass for a finished one by its name and time
// stamp. Emptying it through the descriptor reaches every name it has (hard
// links, /dev/fd/N, a folder we may not remove from). The lock goes with
// the last close, after the removal, so a run waiting for it sees that the
// path no longer names this file.
void discard_target(target_file& target)
{
    if (target.kind == target_kind::regular_file) {
        if (target.changed) {
            const int emptied_through = target.lock_keeper >= 0 ? target.lock_keeper : target.fd;
            if (ftruncate(emptied_through, 0) != 0) {
                // Nothing more to try: removing the name is what is left.
            }
        }
        if (target.changed || target.created) {
            remove_name(target);
        }
    } else if (target.kind == target_kind::standard_stream_file && target.changed) {
        // What was there before stays; the part of an image after it goes,
        // and the next writer of the stream goes on from where the run began.
        const int file = target.fd >= 0 ? target.fd : target.standard_stream;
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
