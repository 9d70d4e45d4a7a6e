#include "payload_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "file_io.h"

namespace {

constexpr failure unopenable{failure_kind::payload_unopenable, 0};

int open_regular_file(const char* path)
{
    // Non-blocking, so that a FIFO swapped in since the stat can't stall the
    // open.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Another process's write lease makes a non-blocking open fail; a
    // blocking one waits for the lease holder to let go.
    if (fd < 0 && errno == EWOULDBLOCK) {
        return open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    }
    return fd;
}

}  // namespace

failure open_payload(const char* path, payload_file& payload)
{
    payload.path = path;
    payload.fd = -1;
    struct stat before_open;
    if (stat(path, &before_open) != 0 || !S_ISREG(before_open.st_mode)) {
        return unopenable;
    }
    payload.fd = open_regular_file(path);
    if (payload.fd < 0) {
        return unopenable;
    }
    // Checked again on what was opened, in case the path changed meanwhile.
    // Only a regular file has a size that says how many bytes it holds.
    if (fstat(payload.fd, &payload.status) != 0 || !S_ISREG(payload.status.st_mode) ||
        fcntl(payload.fd, F_SETFL, O_RDONLY) != 0) {
        close(payload.fd);
        payload.fd = -1;
        return unopenable;
    }
    if (payload.status.st_size > std::numeric_limits<std::int32_t>::max()) {
        close(payload.fd);
        payload.fd = -1;
        return {failure_kind::payload_too_large, 0};
    }
    payload.length = static_cast<std::int32_t>(payload.status.st_size);
    // Read front to back; from disk, a larger read-ahead helps.
    (void)posix_fadvise(payload.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return no_failure;
}

failure read_payload_chunk(const payload_file& payload, std::span<std::uint8_t> chunk, off_t offset)
{
    const read_result got = read_fully_at(payload.fd, chunk, offset);
    if (got.error != 0) {
        return {failure_kind::read_failed, got.error};
    }
    if (got.count != chunk.size()) {
        return {failure_kind::payload_shrank, 0};
    }
    return no_failure;
}

failure check_payload_unchanged(const payload_file& payload)
{
    std::uint8_t beyond_the_end[1];
    const read_result got = read_fully_at(payload.fd, beyond_the_end, payload.length);
    if (got.error != 0) {
        return {failure_kind::read_failed, got.error};
    }
    struct stat now;
    if (fstat(payload.fd, &now) != 0) {
        return {failure_kind::read_failed, errno};
    }
    const struct stat& then = payload.status;
    // Only the bytes count: the change time also moves with a chmod, a new
    // hard link, a rename or an extended attribute, which build systems do
    // to their outputs while other steps run.
    const bool unchanged = got.count == 0 && now.st_size == then.st_size &&
                           now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
                           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
    return unchanged ? no_failure : failure{failure_kind::payload_changed, 0};
}
