// Targets the kernel refuses to a privileged writer: a file or FIFO that
// another user planted in a world-writable sticky folder such as /tmp, under
// fs.protected_regular and fs.protected_fifos, is refused to imgseal as it
// is to `cat p > /tmp/fw.img`, and left as it was.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;

class Refusals : public EndToEnd {};

constexpr uid_t nobody = 65534;

// Sets a sysctl under /proc/sys for the test and puts the old value back.
struct sysctl_setting {
    fs::path file;
    std::string old_value;
    bool set = false;

    sysctl_setting(const fs::path& path, const std::string& value) : file(path)
    {
        std::ifstream in(file);
        if (!std::getline(in, old_value)) {
            return;
        }
        std::ofstream out(file);
        out << value << '\n';
        out.flush();
        set = out.good();
    }
    ~sysctl_setting()
    {
        if (set) {
            std::ofstream out(file);
            out << old_value << '\n';
        }
    }
    sysctl_setting(const sysctl_setting&) = delete;
    sysctl_setting& operator=(const sysctl_setting&) = delete;
};

TEST_F(Refusals, TargetPlantedInAStickyFolderByAnotherUserIsRefusedToRoot)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, whom the kernel's protections for sticky folders concern";
    }
    const sysctl_setting regular("/proc/sys/fs/protected_regular", "1");
    const sysctl_setting fifos("/proc/sys/fs/protected_fifos", "1");
    if (!regular.set || !fifos.set) {
        GTEST_SKIP() << "needs to set fs.protected_regular and fs.protected_fifos";
    }
    write_file(dir / "nine.bin", "123456789");
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    write_file(shared / "planted.img", "planted");
    ASSERT_EQ(chown((shared / "planted.img").c_str(), nobody, nobody), 0);
    ASSERT_EQ(mkfifo((shared / "planted.fifo").c_str(), 0666), 0);
    ASSERT_EQ(chown((shared / "planted.fifo").c_str(), nobody, nobody), 0);
    // The folder's owner's own file, which the protections let through.
    write_file(shared / "own.img", "previous image");

    run_result result = run_imgseal(dir, {"nine.bin", "258", "shared/planted.img"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Unable to open file shared/planted.img\r\n");
    EXPECT_EQ(read_file(shared / "planted.img"), std::string("planted"));

    // A reader is there, so that an open that is let through doesn't wait.
    std::string received;
    std::jthread reader = read_fifo(shared / "planted.fifo", received);
    result = run_imgseal(dir, {"nine.bin", "258", "shared/planted.fifo"});
    finish_fifo_read(reader, shared / "planted.fifo");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Unable to open file shared/planted.fifo\r\n");
    EXPECT_EQ(received, "");

    result = run_imgseal(dir, {"nine.bin", "258", "shared/own.img"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, success_output(9, 0x6F91, "shared/own.img"));
    EXPECT_EQ(read_file(shared / "own.img"), image_of("123456789"));
}

}  // namespace
