// Sealing over an existing image: it is written over where it lies, so the
// target ends up holding exactly the image, or after a failure no name of it
// holds part of one.

#include <sys/stat.h>

#include <string>

#include "imgseal_runner.h"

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

}  // namespace
