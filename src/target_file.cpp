#include "target_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Waits for any other run writing this file to finish. A file system that
// can't lock is written unlocked, as it would be by any other tool.
void lock_exclusively(int fd)
{
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

bool path_names(const char* path, const struct stat& file)
{
    struct stat now;
    return stat(path, &now) == 0 && same_file(now, file);
}

}  // namespace

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

failure open_target(const char* path, const payload_file& payload, target_file& target)
{
    target.path = path;
    for (;;) {
        // Not emptied on open: a target that turns out to be the payload
        // itself (by hard or symbolic link, or the same path) is refused
        // before a byte of it is lost.
        target.fd = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
        if (target.fd < 0) {
            // A payload that can't be opened for writing is still the payload.
            return path_names(path, payload.status) ? failure{failure_kind::target_is_payload, 0}
                                                    : failure{failure_kind::target_unopenable, 0};
        }
        failure refused = no_failure;
        if (fstat(target.fd, &target.status) != 0) {
            refused = {failure_kind::target_unopenable, 0};
        } else if (same_file(target.status, payload.status)) {
            refused = {failure_kind::target_is_payload, 0};
        }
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
            return no_failure;
        }
        close(target.fd);
    }
}
