// Sealing over an existing image: it is written over where it lies, so the
// target ends up holding exactly the image, or after a failure no name of it
// holds part of one.

#include <sys/stat.h>
#include <unistd.h>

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

// `ulimit -f` below the old image's size and the new one's: the overwrite
// fails part way, with old bytes still past the point it reached. Neither
// the target's name, another name of the file nor a descriptor's name keeps
// any of it.
TEST_F(Reseal, OverwriteFailingPartWayLeavesNoHalfImageUnderAnyName)
{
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
            write_file(dir / "fw.img", random_bytes(failing.old_size, 24));
            fs::create_hard_link(dir / "fw.img", dir / "other/link.img");
            const run_result result = run_imgseal(
                dir, {"payload.bin", "258", target},
                {.file_size_limit = limit, .fd3_path = target == "fw.img" ? "" : "fw.img"});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out,
                      write_failure_output(failing.payload_size, target, "File too large"));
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

}  // namespace
