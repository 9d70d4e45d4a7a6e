#include "payload_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "file_identity.h"
#include "file_io.h"

namespace {

constexpr failure unopenable{failure_kind::payload_unopenable, 0};

// Only the bytes count: the change time also moves with a chmod, a new hard
// link, a rename or an extended attribute, which build systems do to their
// outputs while other steps run.
bool measures_as_opened(const payload_file& payload, const struct stat& now)
{
    return now.st_size == payload.status.st_size && same_modification_time(now, payload.status);
}

bool fits_an_image(const struct stat& status)
{
    return status.st_size <= std::numeric_limits<std::int32_t>::max();
}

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
        close_payload(payload);
        return unopenable;
    }
    if (!fits_an_image(payload.status)) {
        close_payload(payload);
        return {failure_kind::payload_too_large, 0};
    }
    payload.length = static_cast<std::int32_t>(payload.status.st_size);
    // Read front to back; from disk, a larger read-ahead helps.
    (void)posix_fadvise(payload.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return no_failure;
}

bool lock_payload_for_reading(payload_file& payload)
{
    const int locked =
        retried_while_interrupted([&] { return flock(payload.fd, LOCK_SH | LOCK_NB); });
    if (locked != 0) {
        return errno != EWOULDBLOCK;
    }
    // A status that can't be read now is left to the check after the last
    // chunk, which compares with the measure taken at the open.
    struct stat now;
    if (fstat(payload.fd, &now) != 0 || measures_as_opened(payload, now)) {
        return true;
    }
    // Measured again under the lock, while the path still leads to it: a
    // run that failed emptied and removed it.
    if (!path_leads_to(payload.path, now) || !fits_an_image(now)) {
        return false;
    }
    payload.status = now;
    payload.length = static_cast<std::int32_t>(now.st_size);
    return true;
}

failure open_payload_once_written(payload_file& payload)
{
    const int locked = retried_while_interrupted([&] { return flock(payload.fd, LOCK_SH); });
    close_payload(payload);
    return locked == 0 ? open_payload(payload.path, payload) : unopenable;
}

void close_payload(payload_file& payload)
{
    close_descriptor(payload.fd);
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
    const bool unchanged = got.count == 0 && measures_as_opened(payload, now);
    return unchanged ? no_failure : failure{failure_kind::payload_changed, 0};
}
