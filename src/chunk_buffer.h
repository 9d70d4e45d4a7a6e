// The one buffer every chunk of the payload passes through, and where in a
// page it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The size that measured fastest: smaller chunks cost more system calls,
// larger ones run slower through the caches (figures in docs/benchmarks.md).
inline constexpr std::size_t chunk_size = std::size_t{1} << 20U;

// The header shifts every payload byte 4 bytes against the target's pages,
// so a buffer starting on a page boundary makes the kernel copy into the
// target 4 bytes ahead of the source (mod 4096), which x86-64 copies slowly;
// starting at 0..8 or 4092 bytes into a page makes one of the two copies
// (payload to buffer, buffer to target) that case. 256 bytes in is clear of
// both (figures in docs/benchmarks.md).
inline constexpr std::size_t chunk_page_offset = 256;

inline constexpr std::size_t chunk_page_size = 4096;

// Static storage, not the stack: a 1 MiB buffer would overrun a small stack
// limit, and this way getting it can't fail.
struct chunk_storage {
    alignas(chunk_page_size) std::uint8_t bytes[chunk_page_offset + chunk_size];
};

inline std::span<std::uint8_t> chunk_buffer(chunk_storage& storage)
{
    return {storage.bytes + chunk_page_offset, chunk_size};
}
