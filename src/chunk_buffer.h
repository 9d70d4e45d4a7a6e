// The one buffer every chunk of the payload passes through, and where in a
// page it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// One pass over a page-cached payload measured fastest with 1 MiB chunks:
// 256 KiB cost more system calls, and 4 MiB no longer stays in the core's
// cache between the read, the CRC and the write.
inline constexpr std::size_t chunk_size = std::size_t{1} << 20U;

// The header shifts every payload byte 4 bytes against the target's pages,
// so a buffer starting on a page boundary makes the kernel copy into the
// target 4 bytes ahead of the source (mod 4096), which on x86-64 runs about
// 2x slower; starting at 0..8 or 4092 bytes into a page makes one of the two
// copies (payload to buffer, buffer to target) that case. Anywhere from 32 to
// 1024 bytes in measured alike; this is in the middle of that range.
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
