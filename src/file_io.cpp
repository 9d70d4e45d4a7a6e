#include "file_io.h"

#include <unistd.h>

#include <cerrno>

read_result read_fully_at(int fd, std::span<std::uint8_t> buffer, off_t offset)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = pread(fd, buffer.data() + done, buffer.size() - done,
                                  offset + static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {done, errno};
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return {done, 0};
}

int write_fully(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A regular file accepting nothing means there is no room left.
        if (put == 0) {
            return ENOSPC;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return 0;
}
