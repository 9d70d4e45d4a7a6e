// The one buffer every chunk of the payload passes through, and where in a
// page it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// One pass over a page-cached 1 GiB payload (128-bit CRC kernel), against
// `cat` on the same machine: 1.32x with 1 MiB chunks, 1.37x with 512 KiB,
// 1.46x with 256 KiB (more system calls), 2.6x with 4 MiB. Splitting a 1 MiB
// read into smaller CRC-and-write pieces, to write from a warmer cache,
// measured slower.
inline constexpr std::size_t chunk_size = std::size_t{1} << 20U;

// The header shifts every payload byte 4 bytes against the target's pages,
// so a buffer starting on a page boundary makes the kernel copy into the
// target 4 bytes ahead of the source (mod 4096), which on x86-64 runs about
// 2x slower; starting at 0..8 or 4092 bytes into a page makes one of the two
// copies (payload to buffer, buffer to target) that case. Measured as above:
// 2.20x `cat` at 0 bytes in, 2.28x at 4, 1.32x at 256 and 1.33x at 1024.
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
