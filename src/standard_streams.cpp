/*
 * Tells whether a file or path is standard output or standard error by comparing file identities.
 * The snapshot from read_standard_streams must be taken first, since every comparison works on it
 * and nothing is kept here between calls. A path is resolved with stat and the file behind it
 * compared; if stat fails, its spelling and then the errno decide. Doubt is passed up as unknown,
 * never turned into none.
 */
#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "file_identity.h"

namespace {

const standard_stream_state& state_of(const standard_streams& streams, standard_stream stream)
{
    return stream == standard_stream::output ? streams.output : streams.error;
}

}  // namespace

standard_stream_state read_standard_stream(standard_stream stream)
{
    const int fd = standard_stream_descriptor(stream);
    standard_stream_state state{.known = false, .writable = false, .status = {}};
    // Fails with EBADF on a closed descriptor, which leaves the stream unknown rather than ruled
    // out.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return state;
    }
    // O_RDONLY is 0 on Linux, so it can't be tested as a bit: the access mode is masked out and
    // compared, and O_RDWR counts as writable too.
    state.writable = (flags & O_ACCMODE) != O_RDONLY;
    // A stream nothing is written through is none of the target's, whatever
    // its status.
    state.known = !state.writable || fstat(fd, &state.status) == 0;
    return state;
}

standard_streams read_standard_streams()
{
    return {read_standard_stream(standard_stream::output),
            read_standard_stream(standard_stream::error)};
}

standard_stream standard_stream_is(const standard_streams& streams, standard_stream stream,
                                   const struct stat& file)
{
    const standard_stream_state& state = state_of(streams, stream);
    if (!state.known) {
        return standard_stream::unknown;
    }
    // The order matters: a read-only stream is known but its status was never filled in, so
    // writable must be tested before the status is compared.
    return state.writable && same_file(state.status, file) ? stream : standard_stream::none;
}

standard_stream standard_stream_that_is(const standard_streams& streams, const struct stat& file)
{
    const standard_stream output = standard_stream_is(streams, standard_stream::output, file);
    // An unknown output ends the search: with descriptor 1 closed, even the file behind standard
    // error comes back as unknown, not error.
    return output == standard_stream::none
               ? standard_stream_is(streams, standard_stream::error, file)
               : output;
}

standard_stream standard_stream_named(const standard_streams& streams, const char* path)
{
    struct stat named;
    return stat(path, &named) == 0 ? standard_stream_that_is(streams, named)
                                   : standard_stream_of_unresolved_name(streams, path, errno);
}

standard_stream standard_stream_of_unresolved_name(const standard_streams& streams,
                                                   const char* path, int error)
{
    // Spelling goes before the error: /dev/stdout failing with ENOENT is still output if
    // descriptor 1 is writable, none if it is read-only, unknown if it is closed.
    if (const standard_stream spelled = standard_stream_spelled(path);
        spelled != standard_stream::none) {
        const standard_stream_state& state = state_of(streams, spelled);
        if (!state.known) {
            return standard_stream::unknown;
        }
        return state.writable ? spelled : standard_stream::none;
    }
    // Any other error, such as EIO, leaves open that the file exists and is a stream, so it gives
    // unknown.
    const bool leads_to_no_file = error == ENOENT || error == ENOTDIR || error == EACCES ||
                                  error == ELOOP || error == ENAMETOOLONG;
    return leads_to_no_file ? standard_stream::none : standard_stream::unknown;
}

standard_stream standard_stream_spelled(const char* path)
{
    constexpr std::string_view output_names[] = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"};
    constexpr std::string_view error_names[] = {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"};
    // Compared whole and by content, so /dev//stdout spells no stream; path must not be null.
    const std::string_view name = path;
    for (const std::string_view output : output_names) {
        if (name == output) {
            return standard_stream::output;
        }
    }
    for (const std::string_view error : error_names) {
        if (name == error) {
            return standard_stream::error;
        }
    }
    return standard_stream::none;
}

int standard_stream_descriptor(standard_stream stream)
{
    switch (stream) {
        case standard_stream::output:
            return STDOUT_FILENO;
        case standard_stream::error:
            return STDERR_FILENO;
        // Listed without a default, so a compiler can warn when an enumerator is added and not
        // handled.
        case standard_stream::none:
        case standard_stream::unknown:
            break;
    }
    return -1;
}
