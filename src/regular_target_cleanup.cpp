#include "regular_target_cleanup.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "file_identity.h"

namespace {

// Removing the file the path resolves to leaves a symbolic link dangling
// rather than pointing at an empty file. A path that can't be resolved (a
// working folder deeper than PATH_MAX, an ancestor we may not search) is
// removed by the name as given, if that still names the file.
void remove_name(const target_file& target)
{
    char resolved[PATH_MAX];
    if (realpath(target.path, resolved) != nullptr) {
        if (path_names(resolved, target.status)) {
            (void)unlink(resolved);
        }
    } else if (name_is(target.path, target.status)) {
        (void)unlink(target.path);
    }
}

}  // namespace

failure close_regular_target(target_file& target)
{
    const int closed = close(target.fd);
    target.fd = -1;
    return write_outcome(closed == 0 ? 0 : errno);
}

// A half-written image would pass for a finished one by its name and time
// stamp. Emptying it through the descriptor reaches every name it has (hard
// links, /dev/fd/N, a folder we may not remove from). The lock goes with
// the last close, after the removal, so a run waiting for it sees that the
// path no longer names this file.
void discard_regular_target(target_file& target, bool changed)
{
    if (changed) {
        if (ftruncate(target.lock_keeper, 0) != 0) {
            // Nothing more to try: removing the name is what is left.
        }
        remove_name(target);
    } else if (target.created) {
        remove_name(target);
    }
    if (target.fd >= 0) {
        close(target.fd);
        target.fd = -1;
    }
    release_regular_target(target);
}

void release_regular_target(target_file& target)
{
    if (target.lock_keeper >= 0) {
        close(target.lock_keeper);
        target.lock_keeper = -1;
    }
}
