// The payload: opened only once it is known to be a regular file, and read
// front to back in chunks, exactly its length's worth.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "failure.h"

struct payload_file {
    const char* path;
    int fd;
    struct stat status;
    std::int32_t length;  // the size when measured; every pass reads this much
};

// Refuses anything but a regular file without opening it, since opening a
// FIFO would release a writer waiting on it.
failure open_payload(const char* path, payload_file& payload);

// A payload that is another run's target, locked while that run writes it,
// is read only once the run is done. Takes a shared lock on the open
// payload without waiting; it stays until the payload is closed, so no run
// can begin writing over it while it is read. Once locked, a payload
// written since it was opened (by a run this one waited for, as its
// target) is measured again. False if a writer holds the lock, or the
// payload is no longer to be had by its path. A file system that can't
// lock reads it unlocked: there a writer could not have locked it either.
bool lock_payload_for_reading(payload_file& payload);

// After lock_payload_for_reading said no: waits for any writer to let go,
// then opens the payload again, as open_payload does, since that writer may
// have rewritten or removed it. A wait that can't be made fails as an
// unopenable payload, rather than read what may be half an image.
failure open_payload_once_written(payload_file& payload);

// Closes it, if open.
void close_payload(payload_file& payload);

// Fills `chunk` from `offset`: a read error, or an end before the chunk is
// full, which means the payload shrank since it was opened.
failure read_payload_chunk(const payload_file& payload, std::span<std::uint8_t> chunk,
                           off_t offset);

// After the last chunk: the payload must end at its length and still show
// the size and modification time it had when measured. A file whose size
// says nothing of its content (under /proc or /sys), or one another process
// is still writing, fails here rather than being sealed as it happened to be.
failure check_payload_unchanged(const payload_file& payload);

// Reads the payload's `length` bytes in order through `buffer` and hands each
// chunk to `use`, which returns a failure to stop. Stops at the first failure
// of either.
template <typename chunk_use>
failure for_each_payload_chunk(const payload_file& payload, std::span<std::uint8_t> buffer,
                               chunk_use use)
{
    const auto length = static_cast<std::size_t>(payload.length);
    for (std::size_t done = 0; done < length;) {
        const std::span<std::uint8_t> chunk = buffer.first(std::min(buffer.size(), length - done));
        failure f = read_payload_chunk(payload, chunk, static_cast<off_t>(done));
        if (!failed(f)) {
            f = use(std::span<const std::uint8_t>(chunk));
        }
        if (failed(f)) {
            return f;
        }
        done += chunk.size();
    }
    return no_failure;
}
