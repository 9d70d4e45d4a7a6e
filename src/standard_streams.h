// Whether a file is one of the tool's own standard streams, open for
// writing: the one answer that both the target's opening and the routing of
// messages go by, so that neither ever takes a stream for something it may
// not be.
#pragma once

#include <sys/stat.h>

enum class standard_stream {
    none,
    output,
    error,
    unknown,  // a status could not be read, so the stream can't be told apart
};

// Whether the tool's `stream` (output or error) is `file`: that stream, or
// none, also for a stream open for reading only, which nothing is written
// through.
standard_stream standard_stream_is(standard_stream stream, const struct stat& file);

// Which of the two `file` is, standard output asked first; unknown as soon
// as one of them can't be told.
standard_stream standard_stream_that_is(const struct stat& file);

// The same for the file `path` leads to, as it stands. A name that leads
// to no file this run can reach leads to none of its streams either.
standard_stream standard_stream_named(const char* path);

// A name whose status could not be read, for `error`: none, where the
// error says it leads to no file this run can reach; else unknown.
standard_stream standard_stream_of_unread_name(int error);

// The stream's descriptor, 1 or 2; -1 for none or unknown.
int standard_stream_descriptor(standard_stream stream);
