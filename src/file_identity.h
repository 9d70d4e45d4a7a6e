// Whether two file statuses, or a name and a status, are one and the same
// file: the same inode on the same device, whatever names lead to it; and
// whether two statuses of one file show the same modification time.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <span>

inline bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether two statuses of a file show it modified at the same time, to the
// nanosecond: what a build tool goes by.
inline bool same_modification_time(const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// True if `path`, with every symbolic link on the way followed, leads to
// `file`.
inline bool path_leads_to(const char* path, const struct stat& file)
{
    struct stat now;
    return stat(path, &now) == 0 && same_file(now, file);
}

// The entry that is `file` itself, found by following `path` link by link
// as the kernel does, put in `entry`: `path`, or the name the last symbolic
// link on the way holds. Each step is a name relative to the working folder
// or absolute, never a resolved whole path, so this works from a working
// folder deeper than PATH_MAX too. False where the walk leads to no such
// entry.
bool entry_that_is(const char* path, const struct stat& file, std::span<char, PATH_MAX> entry);
