// Re-sealing an image on a nearly full copy-on-write file system, where
// writing over the old image in place needs a second image's worth of
// space: the image is emptied and written again from the start, as `cp`
// would write it, and the run succeeds where `cp` does.

#include <unistd.h>

#include <string>

#include "failed_system_call.h"
#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;

class Reseal : public EndToEnd {};

constexpr std::size_t mib = std::size_t{1} << 20U;

// A btrfs file system in a file of the test's folder, on a loop device,
// unmounted again at the end. `problem` says why there is none.
struct btrfs_on_loop {
    fs::path mount_point;
    std::string problem;

    explicit btrfs_on_loop(const fs::path& dir) : mount_point(dir / "mnt")
    {
        if (geteuid() != 0) {
            problem = "needs root to mount a file system on a loop device";
            return;
        }
        const fs::path image = dir / "btrfs.img";
        fs::create_directory(mount_point);
        if (shell_status("truncate -s 200M '" + image.string() + "' && mkfs.btrfs -q '" +
                         image.string() + "' > /dev/null 2>&1") != 0) {
            problem = "needs mkfs.btrfs (apt-get install btrfs-progs)";
            return;
        }
        if (shell_status("mount -o loop '" + image.string() + "' '" + mount_point.string() +
                         "' 2> /dev/null") != 0) {
            problem = "needs a loop device and btrfs in the kernel";
            mount_point.clear();
        }
    }
    ~btrfs_on_loop()
    {
        if (!mount_point.empty() && problem.empty()) {
            (void)shell_status("umount '" + mount_point.string() + "'");
        }
    }
    btrfs_on_loop(const btrfs_on_loop&) = delete;
    btrfs_on_loop& operator=(const btrfs_on_loop&) = delete;
};

TEST_F(Reseal, NearlyFullCopyOnWriteDiskTakesANewImageOverTheOld)
{
    const btrfs_on_loop btrfs(dir);
    if (!btrfs.problem.empty()) {
        GTEST_SKIP() << btrfs.problem;
    }
    const std::string old_payload = random_bytes(20 * mib, 41);
    const std::string payload = random_bytes(20 * mib, 42);
    write_file(dir / "old.bin", old_payload);
    write_file(dir / "payload.bin", payload);
    const fs::path image = btrfs.mount_point / "fw.img";
    ASSERT_EQ(run_imgseal(dir, {"old.bin", "258", image.string()}).status, 0);

    // The rest of the disk filled, then 5 MiB of it given back: room for a
    // quarter of a new image beside the old one.
    const fs::path filler = btrfs.mount_point / "filler";
    (void)shell_status("dd if=/dev/zero of='" + filler.string() + "' bs=1M 2> /dev/null; sync");
    ASSERT_GT(fs::file_size(filler), 40 * mib);
    fs::resize_file(filler, fs::file_size(filler) - 5 * mib);
    ASSERT_EQ(shell_status("sync"), 0);

    const run_result result = run_imgseal(dir, {"payload.bin", "258", image.string()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, success_output(payload.size(), crc_of(payload), image.string()));
    EXPECT_TRUE(read_file(image) == image_of(payload));
}

}  // namespace
