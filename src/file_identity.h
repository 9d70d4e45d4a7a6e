// Whether two file statuses, or a name and a status, are one and the same
// file: the same inode on the same device, whatever names lead to it.
#pragma once

#include <sys/stat.h>

inline bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True if `path`, with every symbolic link on the way followed, leads to
// `file`.
inline bool path_leads_to(const char* path, const struct stat& file)
{
    struct stat now;
    return stat(path, &now) == 0 && same_file(now, file);
}
