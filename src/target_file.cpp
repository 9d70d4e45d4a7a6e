#include "target_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "file_identity.h"
#include "regular_target_cleanup.h"

namespace {

constexpr failure unopenable{failure_kind::target_unopenable, 0};

// Waits for any other run writing this file to finish. A file system that
// can't lock is written unlocked, as it would be by any other tool.
void lock_exclusively(int fd)
{
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// Opened for writing but never emptied: a target that turns out to be the
// payload itself (by hard or symbolic link, or the same path) is refused
// before a byte of it is lost, and an existing image is written over in
// place. Only a name that leads nowhere is created, so that a run that
// fails before writing anything knows whether it made the file.
int open_for_writing(const char* path, bool& created)
{
    created = false;
    constexpr int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    const int existing = open(path, flags);
    if (existing >= 0 || errno != ENOENT) {
        return existing;
    }
    const int made = open(path, flags | O_CREAT | O_EXCL, 0666);
    if (made >= 0 || errno != EEXIST) {
        created = made >= 0;
        return made;
    }
    // A dangling symbolic link, which creates the file it points to, or a
    // file another process made meanwhile: once locked, that one is only
    // taken for ours while it is still empty.
    const int through_link = open(path, flags | O_CREAT, 0666);
    created = through_link >= 0;
    return through_link;
}

// A socket can't be opened by name, so /dev/stdout and its kin fail with
// ENXIO on a standard output that is one (a service manager's journal, an
// ssh channel); the image then goes through descriptor 1 itself.
int standard_output_socket_named(const char* path)
{
    struct stat output;
    if (errno != ENXIO || fstat(STDOUT_FILENO, &output) != 0 || !S_ISSOCK(output.st_mode) ||
        !path_names(path, output)) {
        errno = ENXIO;
        return -1;
    }
    return fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

}  // namespace

failure open_target(const char* path, const payload_file& payload, target_file& target)
{
    target = {path, -1, -1, false, {}};
    for (;;) {
        target.fd = open_for_writing(path, target.created);
        if (target.fd < 0) {
            target.fd = standard_output_socket_named(path);
        }
        if (target.fd < 0) {
            // A payload that can't be opened for writing is still the payload.
            return path_names(path, payload.status) ? failure{failure_kind::target_is_payload, 0}
                                                    : unopenable;
        }
        failure refused = no_failure;
        if (fstat(target.fd, &target.status) != 0) {
            refused = unopenable;
        } else if (same_file(target.status, payload.status)) {
            refused = {failure_kind::target_is_payload, 0};
        }
        // Neither can be a file this run created and could tell for its own.
        if (failed(refused)) {
            close(target.fd);
            target.fd = -1;
            return refused;
        }
        if (!is_regular_file(target)) {
            return no_failure;
        }
        lock_exclusively(target.fd);
        // The run we waited for may have removed the file in its cleanup, or
        // another may have put a new one in its place: an image written
        // into a file the path no longer names would be lost.
        if (path_names(path, target.status) && fstat(target.fd, &target.status) == 0) {
            target.created = target.created && target.status.st_size == 0;
            // Taken now, while a lack of descriptors can still leave the
            // previous image as it was.
            target.lock_keeper = fcntl(target.fd, F_DUPFD_CLOEXEC, 0);
            if (target.lock_keeper < 0) {
                discard_regular_target(target, false);
                return unopenable;
            }
            return no_failure;
        }
        close(target.fd);
    }
}
