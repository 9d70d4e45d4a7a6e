// The target: opened without being emptied, refused if it is the payload,
// and, for a regular file, locked against other runs writing it at once.
#pragma once

#include <sys/stat.h>

#include "failure.h"
#include "payload_file.h"

struct target_file {
    const char* path;
    int fd;  // -1 once closed
    // A regular file's second descriptor, taken before the file is changed:
    // it keeps the file locked once `fd` is closed, until the success
    // report is out or the cleanup is done. -1 for other kinds.
    int lock_keeper;
    bool created;  // the file did not exist before this run
    struct stat status;
};

// A regular-file target comes back locked, and named by its path at the
// moment the lock was taken. Other kinds (FIFO, pipe, socket, device) are
// streamed. A failure leaves the target as it was.
failure open_target(const char* path, const payload_file& payload, target_file& target);

inline bool is_regular_file(const target_file& target)
{
    return S_ISREG(target.status.st_mode);
}
