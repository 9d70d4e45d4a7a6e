#include "report.h"

#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "standard_streams.h"

namespace {

// How long a message waits on a full non-blocking stream before it looks
// again for a held signal.
constexpr int signal_check_interval_ms = 100;

// Waits until `fd` takes a write again. A descriptor shared with the caller
// may be non-blocking, and its flags are the caller's, so this waits rather
// than changing them. Returns 0, or EINTR when a held signal arrived first.
int wait_until_writable(int fd, const held_signals& held)
{
    for (;;) {
        pollfd stream{fd, POLLOUT, 0};
        const int ready = poll(&stream, 1, signal_check_interval_ms);
        // Errors and hang-ups show up as the next write's own error.
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            return 0;
        }
        if (held_signal_pending(held)) {
            return EINTR;
        }
    }
}

// The write comes first: a stream can take a short message while poll says
// it is full (a pipe of one page with room left in it).
int write_to_stream(int fd, const held_signals& held, std::span<const char> bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = write(fd, bytes.data(), bytes.size());
        if (put > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(put));
        } else if (put == 0) {
            return EIO;  // a stream that takes nothing will not take the rest
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int error = wait_until_writable(fd, held); error != 0) {
                return error;
            }
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Writes the pieces in order as one message, gathered so that the whole of
// it takes a single write whatever its pieces; only paths longer than the
// system's own limit spread it over several.
bool deliver(message_stream messages, const held_signals& held,
             std::initializer_list<std::string_view> pieces)
{
    if (messages.fd < 0) {
        return messages.both_streams_are_target;
    }
    char gathered[3 * PATH_MAX];
    std::size_t used = 0;
    for (std::string_view piece : pieces) {
        while (!piece.empty()) {
            if (used == sizeof gathered) {
                if (write_to_stream(messages.fd, held, {gathered, used}) != 0) {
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
    return write_to_stream(messages.fd, held, {gathered, used}) == 0;
}

bool deliver(message_stream messages, std::initializer_list<std::string_view> pieces)
{
    return deliver(messages, no_held_signals(), pieces);
}

// /dev/null takes the image and keeps none of it, so a stream that is
// /dev/null as well holds no image for a message to spoil.
bool discards_everything(const struct stat& file)
{
    return S_ISCHR(file.st_mode) && file.st_rdev == makedev(1, 3);
}

constexpr std::string_view usage_line = "Usage: imgseal <filename> <build-id> <targetname>\r\n";

// The failure's own line, for every kind that has one.
bool report_failure_line(message_stream messages, const held_signals& held, std::string_view prefix,
                         failure what, const char* payload_path, const char* target_path)
{
    switch (what.kind) {
        case failure_kind::none:
        case failure_kind::interrupted:
        case failure_kind::unreported:
            return true;
        case failure_kind::payload_unopenable:
            return deliver(messages, held, {prefix, "Unable to open file ", payload_path, "\r\n"});
        case failure_kind::payload_too_large:
            return deliver(messages, held,
                           {prefix, "Payload file ", payload_path, " is too large\r\n"});
        case failure_kind::target_unopenable:
            return deliver(messages, held, {prefix, "Unable to open file ", target_path, "\r\n"});
        case failure_kind::target_is_payload:
            return deliver(messages, held,
                           {prefix, "Target file ", target_path, " is the payload file\r\n"});
        case failure_kind::read_failed:
            return deliver(messages, held,
                           {prefix, "\r\nUnable to read file ", payload_path, ": ",
                            std::strerror(what.error), "\r\n"});
        case failure_kind::payload_shrank:
            return deliver(
                messages, held,
                {prefix, "\r\nPayload file ", payload_path, " shrank while being read\r\n"});
        case failure_kind::payload_changed:
            return deliver(
                messages, held,
                {prefix, "\r\nPayload file ", payload_path, " changed while being read\r\n"});
        case failure_kind::write_failed:
            return deliver(messages, held,
                           {prefix, "\r\nUnable to write file ", target_path, ": ",
                            std::strerror(what.error), "\r\n"});
    }
    return false;
}

// "\r\nPayload length N", which every report of a seal starts with.
std::string_view length_line(std::span<char, 32> line, std::int32_t length)
{
    constexpr std::string_view label = "\r\nPayload length ";
    std::memcpy(line.data(), label.data(), label.size());
    const auto end =
        std::to_chars(line.data() + label.size(), line.data() + line.size(), length).ptr;
    return {line.data(), static_cast<std::size_t>(end - line.data())};
}

}  // namespace

message_stream message_stream_for(const char* target_path)
{
    struct stat target;
    if (stat(target_path, &target) == 0) {
        return message_stream_for(target);
    }
    return standard_stream_of_unread_name(errno) == standard_stream::none
               ? standard_output_messages()
               : message_stream{-1, false};
}

// Each stream is asked alone: one that can't be told apart from the target
// is taken for it, since a message there could land inside the image, but
// leaves the other free to take the messages.
message_stream message_stream_for(const struct stat& target)
{
    if (discards_everything(target)) {
        return standard_output_messages();
    }
    const standard_stream output = standard_stream_is(standard_stream::output, target);
    if (output == standard_stream::none) {
        return standard_output_messages();
    }
    const standard_stream error = standard_stream_is(standard_stream::error, target);
    if (error == standard_stream::none) {
        return {STDERR_FILENO, false};
    }
    return {-1, output == standard_stream::output && error == standard_stream::error};
}

bool report_usage(message_stream messages)
{
    return deliver(messages, {usage_line});
}

bool report_help(message_stream messages)
{
    return deliver(
        messages,
        {usage_line,
         "\r\n"
         "Writes <targetname> as a four-byte header, the build id and the CRC-16 of\r\n"
         "the payload (each low byte first), followed by the payload byte for byte.\r\n"
         "\r\n"
         "  <filename>    the payload file, a regular file of at most 2147483647 bytes\r\n"
         "  <build-id>    the build number, in decimal; its low 16 bits are stored\r\n"
         "  <targetname>  the image to write: a file, a FIFO, a device or /dev/stdout\r\n"
         "\r\n"
         "  --help        print this help and exit\r\n"
         "  --version     print the version and exit\r\n"});
}

bool report_version(message_stream messages)
{
    return deliver(messages, {"imgseal " IMGSEAL_VERSION "\r\n"});
}

bool report_refusal(message_stream messages, failure what, const char* payload_path,
                    const char* target_path)
{
    return report_failure_line(messages, no_held_signals(), {}, what, payload_path, target_path);
}

bool report_success(message_stream messages, const held_signals& held, std::int32_t length,
                    std::uint16_t crc, const char* target_path)
{
    char line[32];
    constexpr std::string_view hex = "0123456789ABCDEF";
    const char digits[4] = {hex[(crc >> 12U) & 0xFU], hex[(crc >> 8U) & 0xFU],
                            hex[(crc >> 4U) & 0xFU], hex[crc & 0xFU]};
    return deliver(messages, held,
                   {length_line(line, length),
                    "\r\nWritten CRC 0x",
                    {digits, 4},
                    " to file ",
                    target_path,
                    "\r\n"});
}

bool report_failure(message_stream messages, const held_signals& held, failure what,
                    std::int32_t length, const char* payload_path, const char* target_path)
{
    if (what.kind == failure_kind::interrupted) {
        return true;
    }
    char line[32];
    return report_failure_line(messages, held, length_line(line, length), what, payload_path,
                               target_path);
}
