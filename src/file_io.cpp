/*
 * Turns system calls that may move only part of a buffer into whole transfers. Both single-buffer
 * writers run through one loop that counts the bytes done, while the two-buffer writer tries a
 * single writev and passes any remainder to the sequential writer. Results carry the count reached
 * even on failure, so a caller can tell how far a transfer got.
 */
#include "file_io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Retries `transfer(bytes, done)` until all of `bytes` has gone, or it
// fails.
template <typename write_call>
write_result write_all(std::span<const std::uint8_t> bytes, write_call transfer)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put =
            retried_while_interrupted([&] { return transfer(bytes.subspan(done), done); });
        if (put < 0) {
            return {done, errno};
        }
        // A regular file accepting nothing means there is no room left.
        if (put == 0) {
            return {done, ENOSPC};
        }
        done += static_cast<std::size_t>(put);
    }
    return {done, 0};
}

}  // namespace

read_result read_fully_at(int fd, std::span<std::uint8_t> buffer, off_t offset)
{
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = retried_while_interrupted([&] {
            return pread(fd, buffer.data() + done, buffer.size() - done,
                         offset + static_cast<off_t>(done));
        });
        if (got < 0) {
            return {done, errno};
        }
        // End of file is no error: the count comes back smaller than the buffer with error 0, so
        // callers must compare the two.
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return {done, 0};
}

write_result write_fully(int fd, std::span<const std::uint8_t> bytes)
{
    // write advances the descriptor's own offset, so the running count is not needed here.
    return write_all(bytes, [fd](std::span<const std::uint8_t> rest, std::size_t) {
        return write(fd, rest.data(), rest.size());
    });
}

write_result write_fully(int fd, std::span<const std::uint8_t> first,
                         std::span<const std::uint8_t> second)
{
    iovec pieces[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                       {const_cast<std::uint8_t*>(second.data()), second.size()}};
    const ssize_t put = retried_while_interrupted([&] { return writev(fd, pieces, 2); });
    if (put < 0) {
        return {0, errno};
    }
    // What a short write left is written piece by piece.
    const auto done = static_cast<std::size_t>(put);
    // With 4 and 10 bytes and 6 written, first_done is 4, nothing is left of the first piece and
    // the second resumes at its byte 2. With 3 written, the first resumes at 3 and the second
    // starts at 0.
    const std::size_t first_done = std::min(done, first.size());
    const write_result rest_of_first = write_fully(fd, first.subspan(first_done));
    if (rest_of_first.error != 0) {
        return {first_done + rest_of_first.count, rest_of_first.error};
    }
    const write_result rest_of_second = write_fully(fd, second.subspan(done - first_done));
    return {first.size() + (done - first_done) + rest_of_second.count, rest_of_second.error};
}

write_result write_fully_at(int fd, std::span<const std::uint8_t> bytes, off_t offset)
{
    // pwrite leaves the descriptor's offset alone, so each retry adds the count: from offset 4
    // with 10 bytes done, it goes on at 14.
    return write_all(bytes, [fd, offset](std::span<const std::uint8_t> rest, std::size_t done) {
        return pwrite(fd, rest.data(), rest.size(), offset + static_cast<off_t>(done));
    });
}

void close_descriptor(int& fd)
{
    if (fd >= 0) {
        close(fd);
        // The -1 makes a repeated call do nothing, rather than close a number since reused.
        fd = -1;
    }
}
