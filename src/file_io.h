// Whole-buffer reads and writes on file descriptors, retried across short
// transfers and interruptions so callers see only "all of it" or an errno;
// the one retry of a call a signal interrupted; and the closing of a
// descriptor that may not be open.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

// Makes the system call `call` makes again for as long as it fails with
// EINTR, and returns its last result: -1, with errno set, for a failure.
template <typename system_call>
auto retried_while_interrupted(system_call call)
{
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

struct read_result {
    std::size_t count;  // bytes placed in the buffer
    int error;          // 0, or the errno of the read that failed
};

// Reads from `offset` until `buffer` is full or the file ends.
read_result read_fully_at(int fd, std::span<std::uint8_t> buffer, off_t offset);

struct write_result {
    std::size_t count;  // bytes written, all of them unless `error` is set
    int error;          // 0, or the errno of the write that failed
};

// Writes every byte of `bytes` at the descriptor's offset.
write_result write_fully(int fd, std::span<const std::uint8_t> bytes);

// Writes every byte of `first`, then of `second`, at the descriptor's
// offset: in one system call where the descriptor takes them all at once.
write_result write_fully(int fd, std::span<const std::uint8_t> first,
                         std::span<const std::uint8_t> second);

// Writes every byte of `bytes` at `offset`, leaving the descriptor's offset
// where it was.
write_result write_fully_at(int fd, std::span<const std::uint8_t> bytes, off_t offset);

// Closes `fd` if it is open, and marks it closed (-1).
void close_descriptor(int& fd);
