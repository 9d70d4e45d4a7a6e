#include "report.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "target_file.h"

namespace {

// How long a message waits on a full stream before it looks again for a
// held signal.
constexpr int signal_check_interval_ms = 100;

// Waits until `fd` takes a write without blocking. A descriptor shared with
// the caller may be non-blocking, and its flags are the caller's, so this
// waits rather than changing them. Returns 0, or EINTR when a held signal
// arrived first.
int wait_until_writable(const report_channel& channel)
{
    for (;;) {
        pollfd stream{channel.fd, POLLOUT, 0};
        const int ready = poll(&stream, 1, signal_check_interval_ms);
        // Errors and hang-ups show up as the write's own error.
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return 0;
        }
        if (held_signal_pending(channel.held)) {
            return EINTR;
        }
    }
}

int write_to_stream(const report_channel& channel, std::span<const char> bytes)
{
    while (!bytes.empty()) {
        if (const int error = wait_until_writable(channel); error != 0) {
            return error;
        }
        const ssize_t put = write(channel.fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            return errno;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return 0;
}

// Writes the pieces in order as one message, gathered so that a short
// message takes a single write whatever its pieces.
bool deliver(const report_channel& channel, std::initializer_list<std::string_view> pieces)
{
    char gathered[1024];
    std::size_t used = 0;
    for (std::string_view piece : pieces) {
        while (!piece.empty()) {
            if (used == sizeof gathered) {
                if (write_to_stream(channel, {gathered, used}) != 0) {
                    return false;
                }
                used = 0;
            }
            const std::size_t take = std::min(piece.size(), sizeof gathered - used);
            std::memcpy(gathered + used, piece.data(), take);
            used += take;
            piece.remove_prefix(take);
        }
    }
    return write_to_stream(channel, {gathered, used}) == 0;
}

}  // namespace

report_channel report_channel_for(const struct stat& target)
{
    struct stat output;
    if (fstat(STDOUT_FILENO, &output) == 0 && same_file(output, target)) {
        return {STDERR_FILENO, no_held_signals()};
    }
    return standard_output_channel();
}

bool report_usage(const report_channel& channel)
{
    return deliver(channel, {"Usage: imgseal <filename> <build-id> <targetname>\r\n"});
}

bool report_payload_length(const report_channel& channel, std::int32_t length)
{
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    return deliver(channel, {"\r\nPayload length ", {digits, end}});
}

bool report_written(const report_channel& channel, std::uint16_t crc, const char* target_path)
{
    constexpr std::string_view hex = "0123456789ABCDEF";
    const char digits[4] = {hex[(crc >> 12U) & 0xFU], hex[(crc >> 8U) & 0xFU],
                            hex[(crc >> 4U) & 0xFU], hex[crc & 0xFU]};
    return deliver(channel, {"\r\nWritten CRC 0x", {digits, 4}, " to file ", target_path, "\r\n"});
}

bool report_failure(const report_channel& channel, failure what, const char* payload_path,
                    const char* target_path)
{
    switch (what.kind) {
        case failure_kind::none:
        case failure_kind::interrupted:
        case failure_kind::unreported:
            return true;
        case failure_kind::payload_unopenable:
            return deliver(channel, {"Unable to open file ", payload_path, "\r\n"});
        case failure_kind::payload_too_large:
            return deliver(channel, {"Payload file ", payload_path, " is too large\r\n"});
        case failure_kind::target_unopenable:
            return deliver(channel, {"Unable to open file ", target_path, "\r\n"});
        case failure_kind::target_is_payload:
            return deliver(channel, {"Target file ", target_path, " is the payload file\r\n"});
        case failure_kind::read_failed:
            return deliver(channel, {"\r\nUnable to read file ", payload_path, ": ",
                                     std::strerror(what.error), "\r\n"});
        case failure_kind::payload_shrank:
            return deliver(channel,
                           {"\r\nPayload file ", payload_path, " shrank while being read\r\n"});
        case failure_kind::payload_changed:
            return deliver(channel,
                           {"\r\nPayload file ", payload_path, " changed while being read\r\n"});
        case failure_kind::write_failed:
            return deliver(channel, {"\r\nUnable to write file ", target_path, ": ",
                                     std::strerror(what.error), "\r\n"});
    }
    return false;
}
