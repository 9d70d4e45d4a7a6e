#include "report.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "file_io.h"
#include "standard_streams.h"

namespace {

// How a message is written. With a signal held, write() must never wait
// for a reader (a stalled log reader, a pager not reading): the held signal
// could not end the run meanwhile. So the stream is written without waiting
// where it allows that, else only once poll says it has room.
enum class write_way {
    plain,               // write(), which may wait: nothing is held, or the stream never waits
    socket_at_once,      // send() with MSG_DONTWAIT, whatever the descriptor's flags
    pipe_at_once,        // pwritev2() with RWF_NOWAIT, where the system has it for pipes
    own_pipe_writer,     // write() through a non-blocking writer of its own
    once_there_is_room,  // write() after poll, of at most PIPE_BUF bytes
};

// Told by the stream's file type as the run read it at its start (the one
// status that chose it as the messages' stream), else by what the
// descriptor allows. A stream that can seek (a file, a block device,
// /dev/null) has no reader to wait for; one that is none of these, a pipe
// or a socket (a terminal) is written the way that suits any.
write_way way_to_write(const message_stream& messages, const held_signals& held)
{
    if (!holds_signals(held)) {
        return write_way::plain;
    }
    switch (messages.file_type) {
        case S_IFIFO:
            return write_way::pipe_at_once;
        case S_IFSOCK:
            return write_way::socket_at_once;
        case S_IFREG:
        case S_IFBLK:
            return write_way::plain;
        default:
            break;  // a character device, or a type not read: the descriptor says
    }
    const int fd = messages.fd;
    if (fcntl(fd, F_GETPIPE_SZ) >= 0) {
        return write_way::pipe_at_once;
    }
    if (lseek(fd, 0, SEEK_CUR) >= 0) {
        return write_way::plain;
    }
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0) {
        return write_way::socket_at_once;
    }
    return write_way::once_there_is_room;
}

// The ways that write without waiting through a call of their own, which
// a system may lack or a sandbox refuse.
bool writes_at_once(write_way way)
{
    return way == write_way::socket_at_once || way == write_way::pipe_at_once;
}

// The pipe `fd` leads to, opened anew for writing, non-blocking: a file
// description of this run's own, whose flags are not the caller's. -1 where
// it can't be had (no /proc, a pipe of another user's, no reader).
int own_pipe_writer(int fd)
{
    char name[32] = "/proc/self/fd/";
    constexpr std::size_t prefix = sizeof "/proc/self/fd/" - 1;
    *std::to_chars(name + prefix, name + sizeof name - 1, fd).ptr = '\0';
    return open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

// Where a write at once failed: the call is missing (an older kernel or an
// emulator without it for pipes) or refused, and a sandbox refuses with any
// errno it likes (ENOSYS, EPERM, EACCES). The message goes another way,
// whose own write then reports a fault of the stream itself.
write_way way_without_writing_at_once(int fd, write_way way, int& own_writer)
{
    if (way == write_way::pipe_at_once) {
        own_writer = own_pipe_writer(fd);
        if (own_writer >= 0) {
            return write_way::own_pipe_writer;
        }
    }
    return write_way::once_there_is_room;
}

// One write the way given, into `fd` or the run's own writer. A pipe that
// poll calls writable has room for PIPE_BUF bytes, and keeps writes of up
// to that many whole.
ssize_t write_once(int fd, int own_writer, write_way way, std::span<const char> bytes)
{
    switch (way) {
        case write_way::socket_at_once:
            return send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        case write_way::pipe_at_once: {
            // pwritev2 only reads the piece, whatever the iovec's type says.
            iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
            return pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
        }
        case write_way::own_pipe_writer:
            return write(own_writer, bytes.data(), bytes.size());
        case write_way::once_there_is_room:
            return write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
        case write_way::plain:
            break;
    }
    return write(fd, bytes.data(), bytes.size());
}

// A descriptor shared with the caller may be non-blocking, and its flags
// are the caller's, so this waits rather than changing them. Returns 0, or
// EINTR once a held signal has arrived (the message is then abandoned), or
// the error of the write or of the wait. `own_writer` is left to close.
int write_to_stream(const message_stream& messages, const held_signals& held,
                    std::span<const char> bytes, int& own_writer)
{
    const int fd = messages.fd;
    write_way way = way_to_write(messages, held);
    bool wait_first = false;
    while (!bytes.empty()) {
        if (held_signal_pending(held)) {
            return EINTR;
        }
        if (wait_first || way == write_way::once_there_is_room) {
            if (const int error = wait_for_descriptor_or_held_signal(fd, POLLOUT, held);
                error != 0) {
                return error;
            }
        }
        const ssize_t put = write_once(fd, own_writer, way, bytes);
        wait_first = false;
        if (put > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(put));
        } else if (put == 0) {
            return EIO;  // a stream that takes nothing will not take the rest
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_first = true;
        } else if (errno != EINTR) {
            if (!writes_at_once(way)) {
                return errno;
            }
            way = way_without_writing_at_once(fd, way, own_writer);
        }
    }
    return 0;
}

int write_to_stream(const message_stream& messages, const held_signals& held,
                    std::span<const char> bytes)
{
    int own_writer = -1;
    const int error = write_to_stream(messages, held, bytes, own_writer);
    close_descriptor(own_writer);
    return error;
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
                if (write_to_stream(messages, held, {gathered, used}) != 0) {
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
    return write_to_stream(messages, held, {gathered, used}) == 0;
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

// Messages into `stream`, output or error, with its file type as read.
message_stream messages_into(const standard_streams& streams, standard_stream stream)
{
    const standard_stream_state& state =
        stream == standard_stream::output ? streams.output : streams.error;
    const mode_t file_type = state.known && state.writable ? state.status.st_mode & S_IFMT : 0;
    return {standard_stream_descriptor(stream), false, file_type};
}

// Away from the stream the target is: the other one, or none where that
// can't be told.
message_stream messages_beside(const standard_streams& streams, standard_stream target)
{
    switch (target) {
        case standard_stream::none:
        case standard_stream::error:
            return messages_into(streams, standard_stream::output);
        case standard_stream::output:
            return messages_into(streams, standard_stream::error);
        case standard_stream::unknown:
            break;
    }
    return {-1, false, 0};
}

}  // namespace

message_stream message_stream_for(const standard_streams& streams, const char* target_path)
{
    struct stat target;
    if (stat(target_path, &target) == 0) {
        return message_stream_for(streams, target);
    }
    return messages_beside(streams,
                           standard_stream_of_unresolved_name(streams, target_path, errno));
}

// Each stream is asked alone: one that can't be told apart from the target
// is taken for it, since a message there could land inside the image, but
// leaves the other free to take the messages.
message_stream message_stream_for(const standard_streams& streams, const struct stat& target)
{
    if (discards_everything(target)) {
        return messages_into(streams, standard_stream::output);
    }
    const standard_stream output = standard_stream_is(streams, standard_stream::output, target);
    if (output == standard_stream::none) {
        return messages_into(streams, standard_stream::output);
    }
    const standard_stream error = standard_stream_is(streams, standard_stream::error, target);
    if (error == standard_stream::none) {
        return messages_beside(streams, standard_stream::output);
    }
    return {-1, output == standard_stream::output && error == standard_stream::error, 0};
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
