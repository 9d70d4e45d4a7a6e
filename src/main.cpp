// imgseal <filename> <build-id> <targetname>
//
// Writes <targetname> as a four-byte header (build id, CRC-16 of the payload)
// followed by the payload <filename>, and reports the payload length and CRC
// on standard output. Exit status 0 means the image is complete and closed;
// after any failure the status is 1 and no regular-file image is left behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "build_id.h"
#include "crc_ccitt.h"
#include "file_io.h"
#include "image_header.h"

namespace {

constexpr int exit_success = 0;
constexpr int exit_failure = 1;

// Both passes move the payload through a page-aligned buffer of this size. It
// stays in the core's L2 cache between the read, the CRC and the write;
// larger buffers measured no faster and smaller ones cost more system calls.
constexpr std::size_t chunk_size = std::size_t{256} * 1024;
constexpr std::size_t page_alignment = 4096;

struct payload_file {
    const char* path;
    int fd;
    struct stat status;
    std::int32_t length;
};

struct target_file {
    const char* path;
    int fd;
    struct stat status;
};

// Every message goes out here, to standard output; nothing goes to standard
// error.
__attribute__((format(printf, 1, 2))) void report(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // A failed print leaves the stream's error flag set, which flush_reports sees.
    (void)std::vfprintf(stdout, format, arguments);
    va_end(arguments);
}

// True when everything reported so far reached standard output.
bool flush_reports()
{
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

int finish(int status)
{
    flush_reports();
    return status;
}

// Started with standard output closed, the target would be opened as
// descriptor 1 and the reports would land inside the image.
void keep_standard_streams_open()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            open("/dev/null", O_RDWR);
        }
    }
}

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool open_payload(const char* path, payload_file& payload)
{
    payload.path = path;
    // Non-blocking, so that a FIFO with no writer is refused at once instead
    // of stalling the open.
    payload.fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (payload.fd < 0) {
        report("Unable to open file %s\r\n", path);
        return false;
    }
    // Only a regular file has a size that says how many bytes it holds.
    if (fstat(payload.fd, &payload.status) != 0 || !S_ISREG(payload.status.st_mode) ||
        fcntl(payload.fd, F_SETFL, O_RDONLY) != 0) {
        report("Unable to open file %s\r\n", path);
        close(payload.fd);
        return false;
    }
    if (payload.status.st_size > std::numeric_limits<std::int32_t>::max()) {
        report("Payload file %s is too large\r\n", path);
        close(payload.fd);
        return false;
    }
    payload.length = static_cast<std::int32_t>(payload.status.st_size);
    // Both passes read front to back; from disk, a larger read-ahead helps.
    (void)posix_fadvise(payload.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

// Opens the target without emptying it, so that a target which turns out to
// be the payload itself (by hard or symbolic link, or the same path) is
// refused before a byte of it is lost.
bool open_target(const char* path, const payload_file& payload, target_file& target)
{
    target.path = path;
    target.fd = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (target.fd < 0) {
        report("Unable to open file %s\r\n", path);
        return false;
    }
    if (fstat(target.fd, &target.status) != 0) {
        report("Unable to open file %s\r\n", path);
        close(target.fd);
        return false;
    }
    if (same_file(target.status, payload.status)) {
        report("Target file %s is the payload file\r\n", path);
        close(target.fd);
        return false;
    }
    // Pipes and devices have nothing to empty. Nor has a new file, and
    // emptying one anyway makes ext4 write the whole image out at close, as
    // it does for a file rewritten in place.
    if (S_ISREG(target.status.st_mode) && target.status.st_size > 0 &&
        ftruncate(target.fd, 0) != 0) {
        report("Unable to open file %s\r\n", path);
        close(target.fd);
        return false;
    }
    return true;
}

// Reads the chunk of the payload at `offset`; a payload that ends early has
// changed size since it was opened, and the image would not match it.
bool read_chunk(const payload_file& payload, std::span<std::uint8_t> chunk, off_t offset)
{
    const read_result got = read_fully_at(payload.fd, chunk, offset);
    if (got.error != 0) {
        report("\r\nUnable to read file %s: %s\r\n", payload.path, std::strerror(got.error));
        return false;
    }
    if (got.count != chunk.size()) {
        report("\r\nPayload file %s shrank while being read\r\n", payload.path);
        return false;
    }
    return true;
}

bool write_bytes(const target_file& target, std::span<const std::uint8_t> bytes)
{
    const int error = write_fully(target.fd, bytes);
    if (error != 0) {
        report("\r\nUnable to write file %s: %s\r\n", target.path, std::strerror(error));
        return false;
    }
    return true;
}

// Reads the payload front to back a chunk at a time, through one buffer, and
// hands each chunk to `use`. Both passes go through here, so both handle
// exactly the payload's `length` bytes. Stops at the first failure of either.
template <typename chunk_use>
bool for_each_chunk(const payload_file& payload, chunk_use use)
{
    alignas(page_alignment) std::array<std::uint8_t, chunk_size> buffer;
    const auto length = static_cast<std::size_t>(payload.length);
    for (std::size_t done = 0; done < length;) {
        const std::span<std::uint8_t> chunk{buffer.data(), std::min(chunk_size, length - done)};
        if (!read_chunk(payload, chunk, static_cast<off_t>(done)) || !use(chunk)) {
            return false;
        }
        done += chunk.size();
    }
    return true;
}

// First pass: the CRC of the payload's `length` bytes, for the header.
bool crc_pass(const payload_file& payload, std::uint16_t& crc)
{
    crc = crc_ccitt_seed;
    return for_each_chunk(payload, [&crc](std::span<const std::uint8_t> chunk) {
        crc = crc_ccitt_block(crc, chunk);
        return true;
    });
}

// Second pass: the header, then the payload again. The CRC of what is
// written must equal the header's, or the payload changed between passes.
bool copy_pass(const payload_file& payload, const target_file& target, std::uint16_t build_id,
               std::uint16_t crc)
{
    if (!write_bytes(target, image_header_encode(build_id, crc))) {
        return false;
    }
    std::uint16_t written_crc = crc_ccitt_seed;
    const bool copied = for_each_chunk(payload, [&](std::span<const std::uint8_t> chunk) {
        written_crc = crc_ccitt_block(written_crc, chunk);
        return write_bytes(target, chunk);
    });
    if (!copied) {
        return false;
    }
    if (written_crc != crc) {
        report("\r\nPayload file %s changed while being read\r\n", payload.path);
        return false;
    }
    return true;
}

bool close_target(target_file& target)
{
    const int result = close(target.fd);
    target.fd = -1;
    if (result != 0) {
        report("\r\nUnable to write file %s: %s\r\n", target.path, std::strerror(errno));
        return false;
    }
    return true;
}

// A half-written regular file would pass for a finished image by its name
// and time stamp, so it goes. Pipes and devices are left as they are.
void discard_target(target_file& target)
{
    if (target.fd >= 0) {
        close(target.fd);
        target.fd = -1;
    }
    struct stat now;
    if (S_ISREG(target.status.st_mode) && stat(target.path, &now) == 0 &&
        same_file(now, target.status)) {
        unlink(target.path);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    keep_standard_streams_open();
    // A file-size limit or a reader that went away must come back as a failed
    // write that is reported, not as a silent kill.
    (void)std::signal(SIGXFSZ, SIG_IGN);
    (void)std::signal(SIGPIPE, SIG_IGN);

    if (argc != 4) {
        report("Usage: imgseal <filename> <build-id> <targetname>\r\n");
        return finish(exit_failure);
    }
    const std::uint16_t build_id = build_id_from_text(argv[2]);

    payload_file payload{};
    if (!open_payload(argv[1], payload)) {
        return finish(exit_failure);
    }
    target_file target{};
    if (!open_target(argv[3], payload, target)) {
        close(payload.fd);
        return finish(exit_failure);
    }
    report("\r\nPayload length %ld", static_cast<long>(payload.length));

    std::uint16_t crc = crc_ccitt_seed;
    const bool sealed =
        crc_pass(payload, crc) && copy_pass(payload, target, build_id, crc) && close_target(target);
    close(payload.fd);
    if (!sealed) {
        discard_target(target);
        return finish(exit_failure);
    }

    report("\r\nWritten CRC 0x%.4X to file %s\r\n", unsigned{crc}, target.path);
    // Success is claimed only once the claim itself has been delivered.
    if (!flush_reports()) {
        discard_target(target);
        return exit_failure;
    }
    return exit_success;
}
