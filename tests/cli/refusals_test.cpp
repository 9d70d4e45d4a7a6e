// What the tool refuses to seal, with the line it prints: a target it can't
// open, a payload it can't open or that is too large, a target that is the
// payload, and a payload whose content is not what its size says.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "imgseal_runner.h"
#include "test_needs.h"

namespace {

using namespace imgseal_test;

TEST_F(Refusals, UnopenableTargetIsNamed)
{
    write_file(dir / "payload.bin", "123456789");
    fs::create_directory(dir / "folder");
    for (const std::string target : {"no/such/folder/image.bin", "folder"}) {
        SCOPED_TRACE(target);
        const run_result result = run_imgseal(dir, {"payload.bin", "258", target});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, open_failure_output(target));
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// A payload that can't be sealed is refused before the target is created,
// opened or emptied.
TEST_F(Refusals, UnsealablePayloadLeavesTargetUntouched)
{
    fs::create_directory(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "writerless.fifo").c_str(), 0600), 0);
    make_sparse_file(dir / "big.bin", std::uintmax_t{1} << 31U);

    struct refusal {
        std::string payload;
        std::string out;
    };
    const refusal refusals[] = {
        {"missing.bin", open_failure_output("missing.bin")},
        {"folder", open_failure_output("folder")},
        {"writerless.fifo", open_failure_output("writerless.fifo")},
        {"/dev/null", open_failure_output("/dev/null")},
        {"big.bin", too_large_output("big.bin")},
    };
    for (const refusal& expected : refusals) {
        SCOPED_TRACE(expected.payload);
        for (const bool target_existed : {false, true}) {
            fs::remove(dir / "image.bin");
            if (target_existed) {
                write_file(dir / "image.bin", "previous image");
            }
            const run_result result = run_imgseal(dir, {expected.payload, "258", "image.bin"});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, expected.out);
            EXPECT_EQ(read_file(dir / "image.bin"),
                      target_existed ? std::optional<std::string>("previous image") : std::nullopt);
        }
    }
}

TEST_F(Refusals, TargetThatIsThePayloadIsRefusedAndPayloadKept)
{
    write_file(dir / "payload.bin", "123456789");
    ASSERT_EQ(link((dir / "payload.bin").c_str(), (dir / "hard.bin").c_str()), 0);
    fs::create_symlink("payload.bin", dir / "soft.bin");
    for (const std::string target : {"payload.bin", "./payload.bin", "hard.bin", "soft.bin"}) {
        SCOPED_TRACE(target);
        const run_result result = run_imgseal(dir, {"payload.bin", "258", target});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, is_the_payload_output(target));
        EXPECT_EQ(read_file(dir / target), "123456789");
    }
    EXPECT_TRUE(fs::is_symlink(dir / "soft.bin"));
    EXPECT_EQ(fs::hard_link_count(dir / "payload.bin"), 2U);
}

// A user who can't write the payload can't open it as the target either:
// still the payload is what the refusal names.
TEST_F(Refusals, ReadOnlyPayloadNamedAsItsOwnTargetIsRefusedAsThePayload)
{
    if (const std::string unreachable = open_folder_to_everyone(); !unreachable.empty()) {
        GTEST_SKIP() << unreachable;
    }
    write_file(dir / "payload.bin", "123456789");
    fs::permissions(dir / "payload.bin",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const run_result result =
        run_imgseal(dir, {"payload.bin", "258", "payload.bin"}, {.as_unprivileged_user = true});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, is_the_payload_output("payload.bin"));
    EXPECT_EQ(read_file(dir / "payload.bin"), "123456789");
}

// Whether the thread `tid` of this process is inside an open call, as
// /proc shows its current system call by number.
bool in_open_call(pid_t tid)
{
    const std::optional<std::string> call =
        read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    const std::string number = call ? call->substr(0, call->find(' ')) : "";
#if defined(SYS_open)
    if (number == std::to_string(SYS_open)) {
        return true;
    }
#endif
    return number == std::to_string(SYS_openat);
}

TEST_F(Refusals, FifoPayloadIsRefusedWithoutReleasingItsWaitingWriter)
{
    const fs::path fifo = dir / "payload.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Any open of the FIFO, the tool's or the released writer's, is queued
    // here as it happens, so no wait tells whether one came.
    const int opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(inotify_add_watch(opens, fifo.c_str(), IN_OPEN), 0);
    const auto opened = [opens] {
        alignas(inotify_event) char events[4096];
        return read(opens, events, sizeof events) > 0;
    };
    std::atomic<pid_t> writer_thread{0};
    std::jthread writer([&] {
        writer_thread = gettid();
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        close(fd);
    });
    EXPECT_TRUE(wait_until([&] { return writer_thread != 0 && in_open_call(writer_thread); }))
        << "the writer never waited in open";
    const run_result result = run_imgseal(dir, {"payload.fifo", "258", "image.bin"});
    EXPECT_FALSE(opened()) << "the refusal opened the FIFO and let its writer go";
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    close(reader);
    EXPECT_TRUE(opened()) << "an open of the FIFO went unseen";
    close(opens);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, open_failure_output("payload.fifo"));
    EXPECT_FALSE(fs::exists(dir / "image.bin"));
}

// sysfs reports a size of a page for attributes that hold a few bytes: a
// real payload that ends before its stated size.
TEST_F(Refusals, PayloadShorterThanItsSizeIsRefusedAfterReading)
{
    std::optional<fs::path> short_file;
    off_t stated_size = 0;  // a page, whatever this system's page size
    for (const char* candidate :
         {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
          "/sys/power/state", "/sys/kernel/uevent_seqnum"}) {
        struct stat status;
        const std::optional<std::string> content = read_file(candidate);
        if (stat(candidate, &status) == 0 && S_ISREG(status.st_mode) && content &&
            static_cast<off_t>(content->size()) < status.st_size) {
            short_file = candidate;
            stated_size = status.st_size;
            break;
        }
    }
    if (!short_file) {
        GTEST_SKIP() << "no sysfs attribute larger than its content here";
    }
    const run_result result = run_imgseal(dir, {short_file->string(), "258", "image.bin"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              shrank_output(static_cast<std::size_t>(stated_size), short_file->string()));
    EXPECT_FALSE(fs::exists(dir / "image.bin"));
}

// A /proc file says it has no bytes, and has some; to a file and to a stream.
TEST_F(Refusals, PayloadLongerThanItsSizeIsRefusedAfterReading)
{
    for (const std::string target : {"v.img", "/dev/null"}) {
        SCOPED_TRACE(target);
        const run_result result = run_imgseal(dir, {"/proc/version", "1", target});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, changed_output(0, "/proc/version"));
    }
    EXPECT_FALSE(fs::exists(dir / "v.img"));
}

// Targets the kernel refuses to a privileged writer: a file or FIFO that
// another user planted in a world-writable sticky folder such as /tmp, under
// fs.protected_regular and fs.protected_fifos, is refused to imgseal as it
// is to `cat p > /tmp/fw.img`, and left as it was.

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

TEST_F(Refusals, TargetPlantedInAStickyFolderByAnotherUserIsRefusedAsRoot)
{
    if (const std::string missing =
            why_not_root("to meet the kernel's protections for sticky folders");
        !missing.empty()) {
        GTEST_SKIP() << missing;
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
