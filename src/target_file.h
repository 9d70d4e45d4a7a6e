// The target: opened without being emptied, refused if it is the payload,
// and, for a regular file, locked against other runs writing it at once.
#pragma once

#include <sys/stat.h>

#include "failure.h"
#include "payload_file.h"

struct target_file {
    const char* path;
    int fd;  // -1 once closed
    struct stat status;
};

// A regular-file target comes back locked, and named by its path at the
// moment the lock was taken. Other kinds (FIFO, pipe, device) are streamed.
failure open_target(const char* path, const payload_file& payload, target_file& target);

inline bool is_regular_file(const target_file& target)
{
    return S_ISREG(target.status.st_mode);
}

bool same_file(const struct stat& a, const struct stat& b);
