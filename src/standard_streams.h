// Whether a file is one of the tool's own standard streams, open for
// writing: the one answer that both the target's opening and the routing of
// messages go by, so that neither ever takes a stream for something it may
// not be. Each stream's flags and status are read once, as the run starts,
// and the answers kept in a plain value passed to whoever asks.
#pragma once

#include <sys/stat.h>

enum class standard_stream {
    none,
    output,
    error,
    unknown,  // a status could not be read, so the stream can't be told apart
};

// One stream as the run found it. The file behind a descriptor stays the
// same for the whole run, so it is read once.
struct standard_stream_state {
    bool known;     // its flags and status could be read
    bool writable;  // not opened for reading only, which nothing is written through
    struct stat status;
};

struct standard_streams {
    standard_stream_state output;
    standard_stream_state error;
};

// Reads the flags and status of standard output and standard error.
standard_stream_state read_standard_stream(standard_stream stream);
standard_streams read_standard_streams();

// Whether the tool's `stream` (output or error) is `file`: that stream,
// none (also for a stream open for reading only), or unknown.
standard_stream standard_stream_is(const standard_streams& streams, standard_stream stream,
                                   const struct stat& file);

// Which of the two `file` is, standard output asked first; unknown as soon
// as one of them can't be told.
standard_stream standard_stream_that_is(const standard_streams& streams, const struct stat& file);

// The same for the file `path` leads to, as it stands; for a name that
// leads nowhere, standard_stream_of_unresolved_name.
standard_stream standard_stream_named(const standard_streams& streams, const char* path);

// A name whose status could not be read, for `error`. A name that spells
// one of the streams (/dev/stdout, /dev/fd/2, /proc/self/fd/1, ...) is that
// stream even so: without /proc those are links that lead nowhere. Any
// other is none, where the error says it leads to no file this run can
// reach; else unknown.
standard_stream standard_stream_of_unresolved_name(const standard_streams& streams,
                                                   const char* path, int error);

// The stream a name spells, whatever it leads to: output or error, or none.
standard_stream standard_stream_spelled(const char* path);

// The stream's descriptor, 1 or 2; -1 for none or unknown.
int standard_stream_descriptor(standard_stream stream);
