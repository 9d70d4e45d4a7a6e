// Sealing over an existing image, into a file system that has no room for a
// new one, and into a pipe: the target ends up holding exactly the image, or
// after a failure no name of it holds part of one.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;

constexpr std::size_t mib = std::size_t{1} << 20U;

ino_t inode_of(const fs::path& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The old image is written over where it lies: every name of the file sees
// the new image, and whatever lay past its end is cut off.
TEST_F(EndToEnd, ExistingTargetOfAnySizeEndsUpHoldingExactlyTheImage)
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
TEST_F(EndToEnd, OverwriteFailingPartWayLeavesNoHalfImageUnderAnyName)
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
    const auto too_large = [](std::size_t length, const std::string& target) {
        return "\r\nPayload length " + std::to_string(length) + "\r\nUnable to write file " +
               target + ": File too large\r\n";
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
            EXPECT_EQ(result.out, too_large(failing.payload_size, target));
            EXPECT_FALSE(fs::exists(dir / "fw.img"));
            EXPECT_EQ(read_file(dir / "other/link.img"), "");
        }
    }
}

bool run_command(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Writes `file` until the file system has no room left, then gives back
// `left_free` bytes of it.
void fill_file_system(const fs::path& file, std::size_t left_free)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string block(std::size_t{64} * 1024, 'f');
    off_t written = 0;
    ssize_t got = 0;
    while ((got = write(fd, block.data(), block.size())) > 0) {
        written += got;
    }
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ftruncate(fd, written - static_cast<off_t>(left_free)), 0);
    close(fd);
}

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A new target on an ext4 file system with room for less than the image.
// The space is asked for as a whole before anything is written, so the run
// fails without reading a byte of the payload (whose access time the mount
// keeps strictly) and leaves no file behind.
TEST_F(EndToEnd, NewTargetOnAFullExt4FileSystemFailsBeforeAnyByteIsWritten)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system needs root";
    }
    if (!run_command("mkfs.ext4 -V")) {
        GTEST_SKIP() << "mkfs.ext4 is not installed (e2fsprogs)";
    }
    const fs::path backing = dir / "ext4.img";
    const fs::path mounted = dir / "mnt";
    make_sparse_file(backing, 16 * mib);
    fs::create_directory(mounted);
    ASSERT_TRUE(run_command("mkfs.ext4 -q -F " + backing.string()));
    if (!run_command("mount -o loop,strictatime " + backing.string() + " " + mounted.string())) {
        GTEST_SKIP() << "no loop device or ext4 mount here";
    }

    const std::string payload = random_bytes(4 * mib, 25);
    write_file(mounted / "payload.bin", payload);
    const timespec long_ago[2] = {{1000, 0}, {1000, 0}};  // access and modification
    EXPECT_EQ(utimensat(AT_FDCWD, (mounted / "payload.bin").c_str(), long_ago, 0), 0);
    fill_file_system(mounted / "filler", mib);
    const std::set<std::string> names_before = names_in(mounted);

    const run_result result = run_imgseal(mounted, {"payload.bin", "258", "fw.img"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "\r\nPayload length 4194304\r\nUnable to write file fw.img: No space "
              "left on device\r\n");
    EXPECT_EQ(names_in(mounted), names_before);
    struct stat status {};
    EXPECT_EQ(stat((mounted / "payload.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, 1000) << "the payload was read";

    // With the filler gone, the same run seals.
    fs::remove(mounted / "filler");
    const run_result sealed = run_imgseal(mounted, {"payload.bin", "258", "fw.img"});
    EXPECT_EQ(sealed.status, 0);
    EXPECT_TRUE(read_file(mounted / "fw.img") == image_of(payload));

    EXPECT_EQ(umount2(mounted.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

// A pipe as the target, of the default size or made smaller by the caller,
// is grown to take a whole chunk and delivers every image whole and in
// order to a reader that takes small pieces.
TEST_F(EndToEnd, PipeTargetStreamsEveryImageWhole)
{
    const std::size_t sizes[] = {0, 1, mib - 1, mib + 1, 5 * mib + 7};
    for (const int pipe_size : {0, 16 * 1024}) {
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(testing::Message() << size << " bytes, pipe of " << pipe_size);
            const std::string payload = random_bytes(size, static_cast<unsigned>(size));
            write_file(dir / "payload.bin", payload);
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            if (pipe_size != 0) {
                ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, pipe_size), pipe_size);
            }
            std::string received;
            std::thread reader([&] {
                char buffer[4096];
                ssize_t got = 0;
                while ((got = read(ends[0], buffer, sizeof buffer)) > 0) {
                    received.append(buffer, static_cast<std::size_t>(got));
                }
            });
            const run_result result =
                run_imgseal(dir, {"payload.bin", "258", "/dev/stdout"},
                            {.stdout_fd = ends[1], .messages_on_stderr = true});
            const int size_after = fcntl(ends[1], F_GETPIPE_SZ);
            close(ends[1]);
            reader.join();
            close(ends[0]);
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, success_output(size, crc_of(payload), "/dev/stdout"));
            EXPECT_TRUE(received == image_of(payload));
            EXPECT_EQ(size_after, static_cast<int>(mib));
        }
    }
}

}  // namespace
