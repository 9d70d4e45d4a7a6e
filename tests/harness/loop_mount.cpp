/*
 * Makes a file system in a sparse image file and keeps it mounted for the object's lifetime. The
 * constructor stops at the first step that fails and leaves the reason in `problem`; the
 * destructor takes an empty `problem` to mean mounted, and only then unmounts.
 */
#include "loop_mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "imgseal_runner.h"
#include "test_needs.h"

namespace imgseal_test {

loop_mount::loop_mount(const fs::path& folder, const loop_file_system& kind)
    : mount_point(folder / "mnt")
{
    const std::string mkfs = "mkfs." + kind.type;
    problem = why_not_root("to mount a file system on a loop device");
    if (!problem.empty()) {
        return;
    }
    if (!shell_succeeds("command -v " + mkfs)) {
        problem = "needs " + mkfs + " (apt-get install " + kind.package + ")";
        return;
    }
    const fs::path image = folder / (kind.type + ".img");
    make_sparse_file(image, kind.size);
    fs::create_directory(mount_point);
    if (!shell_succeeds(mkfs + " -q " + shell_word(image.string()))) {
        problem = mkfs + " failed on " + image.string();
        // A mkfs that is installed but fails also fails the test; the other problems are only
        // recorded, for the test to skip with.
        ADD_FAILURE() << problem;
        return;
    }
    // `loop` has mount attach the image to a free device itself; mount options of "noatime" would
    // give "loop,noatime".
    const std::string options = kind.mount_options.empty() ? "loop" : "loop," + kind.mount_options;
    if (!shell_succeeds("mount -t " + kind.type + " -o " + options + " " +
                        shell_word(image.string()) + " " + shell_word(mount_point.string()))) {
        problem = "needs a free loop device and " + kind.type + " in the kernel";
    }
}

loop_mount::~loop_mount()
{
    // Detached, so a file the tool still holds open can't keep it mounted;
    // the loop device is freed once the last use ends.
    if (problem.empty()) {
        EXPECT_EQ(umount2(mount_point.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
}

}  // namespace imgseal_test
