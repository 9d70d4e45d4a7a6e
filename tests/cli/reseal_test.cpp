// Sealing over an existing image: it is written over where it lies, so the
// target ends up holding exactly the image, or after a failure no name of it
// holds part of one.

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "imgseal_runner.h"
#include "loop_mount.h"

namespace {

using namespace imgseal_test;

ino_t inode_of(const fs::path& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The old image is written over where it lies: every name of the file sees
// the new image, and whatever lay past its end is cut off.
TEST_F(Reseal, ExistingTargetOfAnySizeEndsUpHoldingExactlyTheImage)
{
    const std::string payload = random_bytes(2 * mib + 5, 21);
    write_file(dir / "payload.bin", payload);
    fs::create_directory(dir / "other");
    struct old_image {
        const char* what;
        std::size_t size;
    };
    const old_image old_images[] = {
        {"much longer", 5 * mib + 3},  {"one byte longer", payload.size() + 5},
        {"equal", payload.size() + 4}, {"one byte shorter", payload.size() + 3},
        {"half", payload.size() / 2},  {"one byte", 1},
    };
    for (const old_image& old : old_images) {
        SCOPED_TRACE(old.what);
        fs::remove(dir / "other/link.img");
        write_file(dir / "fw.img", random_bytes(old.size, 22));
        fs::create_hard_link(dir / "fw.img", dir / "other/link.img");
        const ino_t inode = inode_of(dir / "fw.img");

        const run_result result = run_imgseal(dir, {"payload.bin", "258", "fw.img"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, success_output(payload.size(), crc_of(payload), "fw.img"));
        EXPECT_TRUE(read_file(dir / "fw.img") == image_of(payload));
        EXPECT_TRUE(read_file(dir / "other/link.img") == image_of(payload));
        EXPECT_EQ(inode_of(dir / "fw.img"), inode);
    }
}

// Whether the file system under `folder` sets an image's space aside when
// asked (ext4, xfs, tmpfs), rather than as it is written.
bool reserves_space(const fs::path& folder)
{
    struct statfs file_system {};
    if (statfs(folder.c_str(), &file_system) != 0) {
        return false;
    }
    const auto type = static_cast<unsigned long>(file_system.f_type);
    return type == 0xEF53UL || type == 0x58465342UL || type == 0x01021994UL;
}

// `ulimit -f` below the old image's size and the new one's: the overwrite
// fails part way, with old bytes still past the point it reached. Neither
// the target's name, another name of the file nor a descriptor's name keeps
// any of it. An image that grows, on a file system that reserves the growth
// first, fails before the first byte instead, and the old image stays.
TEST_F(Reseal, OverwriteFailingPartWayLeavesNoHalfImageUnderAnyName)
{
    const bool growth_reserved = reserves_space(dir);
    fs::create_directory(dir / "other");
    struct overwrite {
        const char* what;
        std::size_t payload_size;
        std::size_t old_size;
    };
    const overwrite overwrites[] = {
        {"old image longer", 2 * mib, 3 * mib},
        {"old image as long", 2 * mib, 2 * mib + 4},
        {"old image shorter", 3 * mib, 2 * mib},
    };
    constexpr rlim_t limit = rlim_t{1536} * 1024;  // `ulimit -f 1536`: 1.5 MiB
    for (const overwrite& failing : overwrites) {
        SCOPED_TRACE(failing.what);
        write_file(dir / "payload.bin", random_bytes(failing.payload_size, 23));
        for (const std::string target : {"fw.img", "/dev/fd/3"}) {
            SCOPED_TRACE(target);
            fs::remove(dir / "other/link.img");
            const std::string old = random_bytes(failing.old_size, 24);
            write_file(dir / "fw.img", old);
            fs::create_hard_link(dir / "fw.img", dir / "other/link.img");
            const run_result result = run_imgseal(
                dir, {"payload.bin", "258", target},
                {.file_size_limit = limit, .fd3_path = target == "fw.img" ? "" : "fw.img"});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out,
                      write_failure_output(failing.payload_size, target, "File too large"));
            if (growth_reserved && failing.old_size < failing.payload_size + 4) {
                EXPECT_TRUE(read_file(dir / "fw.img") == old);
                EXPECT_TRUE(read_file(dir / "other/link.img") == old);
                continue;
            }
            EXPECT_FALSE(fs::exists(dir / "fw.img"));
            EXPECT_EQ(read_file(dir / "other/link.img"), "");
        }
    }
}

// Re-sealing an image on a nearly full copy-on-write file system, where
// writing over the old image in place needs a second image's worth of
// space: the image is emptied and written again from the start, as `cp`
// would write it, and the run succeeds where `cp` does.
TEST_F(Reseal, NearlyFullCopyOnWriteDiskTakesANewImageOverTheOldAsRoot)
{
    const loop_mount btrfs(dir, {.type = "btrfs", .package = "btrfs-progs", .size = 200 * mib});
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
    (void)shell_succeeds("dd if=/dev/zero of=" + shell_word(filler.string()) + " bs=1M; sync");
    ASSERT_GT(fs::file_size(filler), 40 * mib);
    fs::resize_file(filler, fs::file_size(filler) - 5 * mib);
    ASSERT_TRUE(shell_succeeds("sync"));

    const run_result result = run_imgseal(dir, {"payload.bin", "258", image.string()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, success_output(payload.size(), crc_of(payload), image.string()));
    EXPECT_TRUE(read_file(image) == image_of(payload));
}

// Re-sealing a larger payload on a nearly full ext4, which has room for
// the old image but not for the growth: the shortage is found before the
// first byte, and the old image stays, its time stamp too.
TEST_F(Reseal, GrowingImageOnANearlyFullDiskFailsBeforeWritingAsRoot)
{
    const loop_mount ext4(dir, {.type = "ext4", .package = "e2fsprogs", .size = 64 * mib});
    if (!ext4.problem.empty()) {
        GTEST_SKIP() << ext4.problem;
    }
    const std::string old_payload = random_bytes(8 * mib, 43);
    const std::string payload = random_bytes(16 * mib, 44);
    write_file(dir / "old.bin", old_payload);
    write_file(dir / "payload.bin", payload);
    const fs::path image = ext4.mount_point / "fw.img";
    ASSERT_EQ(run_imgseal(dir, {"old.bin", "258", image.string()}).status, 0);
    const fs::file_time_type long_ago =
        fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(image, long_ago);

    // The rest of the disk filled, then 2 MiB of it given back: a quarter
    // of the growth.
    const fs::path filler = ext4.mount_point / "filler";
    (void)shell_succeeds("dd if=/dev/zero of=" + shell_word(filler.string()) + " bs=1M; sync");
    ASSERT_GT(fs::file_size(filler), 20 * mib);
    fs::resize_file(filler, fs::file_size(filler) - 2 * mib);
    ASSERT_TRUE(shell_succeeds("sync"));

    const run_result result = run_imgseal(dir, {"payload.bin", "258", image.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              write_failure_output(payload.size(), image.string(), "No space left on device"));
    ASSERT_TRUE(read_file(image) == image_of(old_payload)) << size_or_zero(image) << " bytes";
    EXPECT_TRUE(fs::last_write_time(image) == long_ago);
}

}  // namespace
