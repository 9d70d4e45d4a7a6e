#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "file_identity.h"

standard_stream standard_stream_is(standard_stream stream, const struct stat& file)
{
    const int fd = standard_stream_descriptor(stream);
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
        return standard_stream::none;
    }
    struct stat status;
    if (flags < 0 || fstat(fd, &status) != 0) {
        return standard_stream::unknown;
    }
    return same_file(status, file) ? stream : standard_stream::none;
}

standard_stream standard_stream_that_is(const struct stat& file)
{
    const standard_stream output = standard_stream_is(standard_stream::output, file);
    return output == standard_stream::none ? standard_stream_is(standard_stream::error, file)
                                           : output;
}

standard_stream standard_stream_named(const char* path)
{
    struct stat named;
    return stat(path, &named) == 0 ? standard_stream_that_is(named)
                                   : standard_stream_of_unread_name(errno);
}

standard_stream standard_stream_of_unread_name(int error)
{
    const bool leads_to_no_file = error == ENOENT || error == ENOTDIR || error == EACCES ||
                                  error == ELOOP || error == ENAMETOOLONG;
    return leads_to_no_file ? standard_stream::none : standard_stream::unknown;
}

int standard_stream_descriptor(standard_stream stream)
{
    switch (stream) {
        case standard_stream::output:
            return STDOUT_FILENO;
        case standard_stream::error:
            return STDERR_FILENO;
        case standard_stream::none:
        case standard_stream::unknown:
            break;
    }
    return -1;
}
