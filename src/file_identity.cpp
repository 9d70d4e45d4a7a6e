/*
 * Follows a chain of symbolic links by hand, rewriting one name in the caller's buffer at each hop
 * until lstat shows the wanted inode. After a false result the buffer may hold a name from part
 * way along, so it is meaningful only after true.
 */
#include "file_identity.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace {

// The kernel's own limit on symbolic links followed in one lookup.
constexpr int max_link_hops = 40;

}  // namespace

bool entry_that_is(const char* path, const struct stat& file, std::span<char, PATH_MAX> entry)
{
    char* const name = entry.data();
    const std::size_t path_length = std::strlen(path);
    if (path_length >= entry.size()) {
        return false;
    }
    std::memcpy(name, path, path_length + 1);
    // Hop 0 looks at the path itself, so up to 40 links are followed before the last look.
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        struct stat status;
        if (lstat(name, &status) != 0) {
            return false;
        }
        if (same_file(status, file)) {
            return true;
        }
        char link[PATH_MAX];
        // readlink adds no terminator and cuts a long target silently, so a length that fills the
        // array counts as failure.
        const ssize_t length = S_ISLNK(status.st_mode) ? readlink(name, link, sizeof link) : -1;
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) {
            return false;
        }
        // A relative link leads on from the folder that holds it.
        const char* const slash = std::strrchr(name, '/');
        // From "out/a" with link "b", the slash is at 3 and folder is 4, giving "out/b".
        const std::size_t folder =
            link[0] == '/' || slash == nullptr ? 0 : static_cast<std::size_t>(slash - name) + 1;
        if (folder + static_cast<std::size_t>(length) >= entry.size()) {
            return false;
        }
        std::memcpy(name + folder, link, static_cast<std::size_t>(length));
        name[folder + static_cast<std::size_t>(length)] = '\0';
    }
    return false;
}
