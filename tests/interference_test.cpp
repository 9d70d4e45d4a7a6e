// The run when something else gets in its way: termination signals, other
// runs sealing the same target, links to the target, block devices, small
// limits, odd standard streams, and payloads that other processes hold.

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crc_reference.h"
#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;
using namespace std::chrono_literals;

constexpr std::size_t mib = std::size_t{1} << 20U;
const std::string length_of_a_mib = "\r\nPayload length 1048576";
// A file-size limit of 8 blocks, as `ulimit -f 8` sets it: a seal of a MiB
// fails partway through.
constexpr rlim_t eight_blocks = rlim_t{8} * 512;

std::uintmax_t size_or_zero(const fs::path& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Sends `signal_number` to the tool once it has written a MiB of `image`.
std::function<void(pid_t)> signal_once_writing(const fs::path& image, int signal_number)
{
    return [image, signal_number](pid_t tool) {
        if (wait_while_running(tool, [&image] { return size_or_zero(image) >= mib; })) {
            kill(tool, signal_number);
        } else {
            ADD_FAILURE() << "the run ended before it had written a MiB";
        }
    };
}

// Whether `tool` waits for a lock, as /proc/locks shows a blocked request:
// "1: -> FLOCK  ADVISORY  WRITE <pid> <device>:<inode> 0 EOF".
bool waits_for_a_lock(pid_t tool)
{
    std::istringstream locks(read_file("/proc/locks").value_or(""));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, arrow, kind, mode, access, pid;
        words >> number >> arrow >> kind >> mode >> access >> pid;
        if (arrow == "->" && pid == std::to_string(tool)) {
            return true;
        }
    }
    return false;
}

// A payload of holes: large enough that the seal is still running when the
// signal comes, at no cost in disk space.
constexpr std::size_t sparse_size = 512 * mib;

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

std::uint16_t crc_of_zeros(std::size_t size)
{
    const std::string zeros(mib, '\0');
    std::uint16_t crc = 0xFFFF;
    for (std::size_t done = 0; done < size; done += mib) {
        crc = crc_by_table(
            crc, {reinterpret_cast<const std::uint8_t*>(zeros.data()), std::min(mib, size - done)});
    }
    return crc;
}

TEST_F(EndToEnd, TerminationSignalMidSealRemovesTheImageAndEndsTheRunByThatSignal)
{
    make_sparse_file(dir / "payload.bin", sparse_size);
    const fs::path image = dir / "image.bin";
    std::vector<int> signals = {SIGHUP,  SIGINT,    SIGTERM, SIGUSR1, SIGUSR2,
                                SIGALRM, SIGVTALRM, SIGXCPU, SIGPWR};
    // qemu-user keeps the host's real-time signals for itself, and reports a
    // core-dumping signal on its own standard error.
    if (tool_emulator().empty()) {
        signals.insert(signals.end(), {SIGQUIT, SIGRTMIN, SIGRTMAX});
    }
    for (const int signal_number : signals) {
        SCOPED_TRACE(strsignal(signal_number));
        const run_result result =
            run_imgseal(dir, {"payload.bin", "258", "image.bin"},
                        {.while_running = signal_once_writing(image, signal_number)});
        EXPECT_EQ(result.signal, signal_number);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(fs::exists(image));
    }
}

// A signal the caller ignores, or blocks, is the caller's: it neither ends
// the run nor cuts it short.
TEST_F(EndToEnd, SignalsTheCallerIgnoresOrBlocksLeaveTheSealWhole)
{
    make_sparse_file(dir / "payload.bin", sparse_size);
    const fs::path image = dir / "image.bin";
    const std::string sealed = success_output(sparse_size, crc_of_zeros(sparse_size), "image.bin");
    for (const bool ignored : {true, false}) {
        SCOPED_TRACE(ignored ? "SIGHUP ignored" : "SIGTERM blocked");
        fs::remove(image);
        const run_result result =
            run_imgseal(dir, {"payload.bin", "258", "image.bin"},
                        {.ignored_signal = ignored ? SIGHUP : 0,
                         .blocked_signal = ignored ? 0 : SIGTERM,
                         .while_running = signal_once_writing(image, ignored ? SIGHUP : SIGTERM)});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, sealed);
        EXPECT_EQ(size_or_zero(image), sparse_size + 4);
    }
}

TEST_F(EndToEnd, TargetThatIsStandardOutputGetsTheImageAlone)
{
    write_file(dir / "nine.bin", "123456789");
    const std::string image = image_of("123456789");
    const std::string so_img = (dir / "so.img").string();

    // Standard output a file, named as /dev/stdout and by its own name.
    for (const std::string target : {"/dev/stdout", "so.img"}) {
        SCOPED_TRACE(target);
        write_file(so_img, "");
        const run_result result = run_imgseal(dir, {"nine.bin", "258", target},
                                              {.stdout_path = so_img, .messages_on_stderr = true});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, success_output(9, 0x6F91, target));
        EXPECT_EQ(read_file(so_img), image);
    }

    // Standard output a pipe: the reader gets the image and nothing else.
    run_result result =
        run_imgseal(dir, {"nine.bin", "258", "/dev/stdout"}, {.messages_on_stderr = true});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, image);
    EXPECT_EQ(result.err, success_output(9, 0x6F91, "/dev/stdout"));

    // A failure is reported on standard error too.
    result = run_imgseal(dir, {"nine.bin", "258", "/dev/stdout"},
                         {.stdout_path = "/dev/full", .messages_on_stderr = true});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(
        result.err,
        "\r\nPayload length 9\r\nUnable to write file /dev/stdout: No space left on device\r\n");
}

TEST_F(EndToEnd, RunsSealingOneTargetAtOnceLeaveOneOfTheirImagesWhole)
{
    const std::size_t sizes[] = {10, 3 * mib, 8 * mib + 1, mib, 5 * mib + 3, 17};
    std::vector<std::string> images;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const std::string payload = random_bytes(sizes[i], static_cast<unsigned>(i));
        write_file(dir / ("payload" + std::to_string(i)), payload);
        images.push_back(image_of(payload));
    }
    std::vector<run_result> results(std::size(sizes));
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        runs.emplace_back([&, i] {
            results[i] = run_imgseal(dir, {"payload" + std::to_string(i), "258", "fw.img"});
        });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        EXPECT_EQ(results[i].status, 0);
        EXPECT_EQ(results[i].out, success_output(sizes[i], crc_of(images[i].substr(4)), "fw.img"));
    }
    const std::optional<std::string> final_image = read_file(dir / "fw.img");
    ASSERT_TRUE(final_image);
    EXPECT_NE(std::find(images.begin(), images.end(), *final_image), images.end())
        << "fw.img is " << final_image->size() << " bytes, none of the images";
}

// Another run holds the target's lock; while it does, the file may be
// removed or replaced under the same name, as a failed or a later run does.
TEST_F(EndToEnd, RunWaitsForTheTargetsLockThenWritesTheFileItsPathNames)
{
    write_file(dir / "payload.bin", "123456789");
    const fs::path target = dir / "fw.img";
    enum class meanwhile { kept, removed, replaced };
    for (const meanwhile change : {meanwhile::kept, meanwhile::removed, meanwhile::replaced}) {
        SCOPED_TRACE(static_cast<int>(change));
        write_file(target, "previous image");
        const int holder = open(target.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        const auto release_once_it_waits = [&](pid_t tool) {
            EXPECT_TRUE(wait_while_running(tool, [tool] { return waits_for_a_lock(tool); }))
                << "the run never waited for the lock";
            EXPECT_EQ(read_file(target), "previous image") << "written while the lock was held";
            if (change != meanwhile::kept) {
                fs::remove(target);
            }
            if (change == meanwhile::replaced) {
                write_file(dir / "new.img", "another run's image");
                fs::rename(dir / "new.img", target);
            }
            close(holder);
        };
        const run_result result = run_imgseal(dir, {"payload.bin", "258", "fw.img"},
                                              {.while_running = release_once_it_waits});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, success_output(9, 0x6F91, "fw.img"));
        EXPECT_EQ(read_file(target), image_of("123456789"));
    }
}

TEST_F(EndToEnd, FailedSealLeavesNoPartialImageUnderAnyName)
{
    write_file(dir / "payload.bin", random_bytes(mib, 5));
    fs::create_directory(dir / "out");
    const auto too_large = [](const std::string& target) {
        return length_of_a_mib + "\r\nUnable to write file " + target + ": File too large\r\n";
    };

    // A symbolic link is left dangling, not pointing at an emptied file.
    fs::create_symlink("out/fw.img", dir / "fw.img");
    run_result result =
        run_imgseal(dir, {"payload.bin", "258", "fw.img"}, {.file_size_limit = eight_blocks});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, too_large("fw.img"));
    EXPECT_TRUE(fs::is_symlink(dir / "fw.img"));
    EXPECT_FALSE(fs::exists(dir / "out/fw.img"));

    // Another name of the same file keeps it, empty.
    write_file(dir / "image.bin", "previous image");
    fs::create_hard_link(dir / "image.bin", dir / "out/also.bin");
    result =
        run_imgseal(dir, {"payload.bin", "258", "image.bin"}, {.file_size_limit = eight_blocks});
    EXPECT_EQ(result.out, too_large("image.bin"));
    EXPECT_FALSE(fs::exists(dir / "image.bin"));
    EXPECT_EQ(read_file(dir / "out/also.bin"), "");

    // A descriptor's name reaches the file it was opened on.
    for (const std::string target : {"/dev/fd/3", "/proc/self/fd/3"}) {
        SCOPED_TRACE(target);
        write_file(dir / "image.bin", "previous image");
        result = run_imgseal(dir, {"payload.bin", "258", target},
                             {.file_size_limit = eight_blocks, .fd3_path = "image.bin"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, too_large(target));
        EXPECT_FALSE(fs::exists(dir / "image.bin"));
    }
}

TEST_F(EndToEnd, FailedSealEmptiesAnImageItMayNotRemove)
{
    if (const std::string unreachable = open_folder_to_everyone(); !unreachable.empty()) {
        GTEST_SKIP() << unreachable;
    }
    write_file(dir / "payload.bin", random_bytes(mib, 6));
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    write_file(locked / "fw.img", "previous image");
    fs::permissions(locked / "fw.img", fs::perms::all & ~fs::perms::owner_exec &
                                           ~fs::perms::group_exec & ~fs::perms::others_exec);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    const run_result result =
        run_imgseal(dir, {"payload.bin", "258", "locked/fw.img"},
                    {.file_size_limit = eight_blocks, .as_unprivileged_user = true});
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              length_of_a_mib + "\r\nUnable to write file locked/fw.img: File too large\r\n");
    EXPECT_EQ(read_file(locked / "fw.img"), "");
}

struct loop_device {
    std::string path;
    int fd;  // -1 when none could be set up
};

// Another process (another test run, say) may take the free device between
// asking for it and binding it; then another is asked for.
loop_device attach_loop_device(const fs::path& backing)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing_fd = open(backing.c_str(), O_RDWR | O_CLOEXEC);
    loop_device device{"", -1};
    for (int attempt = 0; attempt < 100 && control >= 0 && backing_fd >= 0; ++attempt) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            break;
        }
        device.path = "/dev/loop" + std::to_string(number);
        device.fd = open(device.path.c_str(), O_RDWR | O_CLOEXEC);
        if (device.fd >= 0 && ioctl(device.fd, LOOP_SET_FD, backing_fd) == 0) {
            break;
        }
        const int error = errno;
        if (device.fd >= 0) {
            close(device.fd);
            device.fd = -1;
        }
        if (error != EBUSY) {
            break;
        }
    }
    for (const int fd : {control, backing_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return device;
}

void detach_loop_device(const loop_device& device)
{
    ioctl(device.fd, LOOP_CLR_FD, 0);
    close(device.fd);
}

// A block device caches writes and reports a failed write-back only to a
// sync. Here the device is a loop device over a 1 MiB sparse file on a
// 64 KiB tmpfs, so most of its blocks can never be stored.
TEST_F(EndToEnd, BlockDeviceTargetIsSyncedBeforeSuccess)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "loop devices need root";
    }
    const fs::path small_store = dir / "small_store";
    fs::create_directory(small_store);
    if (mount("tmpfs", small_store.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    }
    make_sparse_file(small_store / "backing", mib);
    make_sparse_file(dir / "roomy_backing", 2 * mib);
    const loop_device full = attach_loop_device(small_store / "backing");
    const loop_device roomy = attach_loop_device(dir / "roomy_backing");
    const std::string payload = random_bytes(1000000, 7);
    write_file(dir / "payload.bin", payload);

    if (full.fd >= 0 && roomy.fd >= 0) {
        run_result result = run_imgseal(dir, {"payload.bin", "258", roomy.path});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, success_output(payload.size(), crc_of(payload), roomy.path));
        const std::optional<std::string> stored = read_file(roomy.path);
        EXPECT_TRUE(stored && stored->substr(0, payload.size() + 4) == image_of(payload));

        result = run_imgseal(dir, {"payload.bin", "258", full.path});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "\r\nPayload length 1000000\r\nUnable to write file " + full.path +
                                  ": Input/output error\r\n");
    }
    for (const loop_device& device : {full, roomy}) {
        if (device.fd >= 0) {
            detach_loop_device(device);
        }
    }
    umount2(small_store.c_str(), MNT_DETACH);
    if (full.fd < 0 || roomy.fd < 0) {
        GTEST_SKIP() << "no loop device could be set up here";
    }
}

TEST_F(EndToEnd, SealsUnderSmallStackLimits)
{
    const std::string payload = random_bytes(3 * mib + 5, 8);
    write_file(dir / "payload.bin", payload);
    for (const rlim_t limit : {rlim_t{256} * 1024, rlim_t{64} * 1024}) {
        SCOPED_TRACE(testing::Message() << "stack limit " << limit / 1024 << " KiB");
        fs::remove(dir / "image.bin");
        const run_result result =
            run_imgseal(dir, {"payload.bin", "258", "image.bin"}, {.stack_limit = limit});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, success_output(payload.size(), crc_of(payload), "image.bin"));
        EXPECT_TRUE(read_file(dir / "image.bin") == image_of(payload));
    }
}

// The caller's standard output is a non-blocking pipe that is full when the
// tool starts, and drained a moment later.
TEST_F(EndToEnd, FullNonBlockingStandardOutputIsWaitedOnWithItsFlagsKept)
{
    write_file(dir / "payload.bin", "123456789");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    std::size_t filled = 0;
    while (write(ends[1], filler.data(), filler.size()) > 0) {
        filled += filler.size();
    }
    const std::string report = success_output(9, 0x6F91, "image.bin");
    std::string received;
    // Drained only once the tool waits in poll (or select) for room.
    const auto drain_once_it_waits = [&](pid_t tool) {
        EXPECT_TRUE(wait_while_running(tool, [tool] {
            const std::string wait = kernel_wait_of(tool);
            return wait.find("poll") != std::string::npos ||
                   wait.find("select") != std::string::npos;
        })) << "the run never waited for room in its standard output";
        char buffer[65536];
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (received.size() < filled + report.size() &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd readable{ends[0], POLLIN, 0};
            if (poll(&readable, 1, 100) > 0) {
                const ssize_t got = read(ends[0], buffer, sizeof buffer);
                if (got > 0) {
                    received.append(buffer, static_cast<std::size_t>(got));
                }
            }
        }
    };
    const run_result result =
        run_imgseal(dir, {"payload.bin", "258", "image.bin"},
                    {.stdout_fd = ends[1], .while_running = drain_once_it_waits});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(received.substr(std::min(filled, received.size())), report);
    EXPECT_NE(fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0) << "the caller's file flags were changed";
    EXPECT_EQ(read_file(dir / "image.bin"), image_of("123456789"));
    close(ends[0]);
    close(ends[1]);
}

TEST_F(EndToEnd, FifoPayloadIsRefusedWithoutReleasingItsWaitingWriter)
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
    EXPECT_EQ(result.out, "Unable to open file payload.fifo\r\n");
    EXPECT_FALSE(fs::exists(dir / "image.bin"));
}

TEST_F(EndToEnd, PayloadUnderAWriteLeaseIsSealedOnceTheHolderLetsGo)
{
    write_file(dir / "payload.bin", "123456789");
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const std::string payload_path = (dir / "payload.bin").string();
    const pid_t holder = fork();
    if (holder == 0) {
        // The holder is told of the tool's open by SIGIO, kept pending here
        // and waited for: the lease is let go only once the tool waits for it.
        sigset_t lease_break;
        sigemptyset(&lease_break);
        sigaddset(&lease_break, SIGIO);
        const int fd = open(payload_path.c_str(), O_RDONLY);
        const bool taken = sigprocmask(SIG_BLOCK, &lease_break, nullptr) == 0 && fd >= 0 &&
                           fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
        char news = taken ? 'y' : 'n';
        if (write(ready[1], &news, 1) != 1 || !taken) {
            _exit(1);
        }
        const timespec limit{60, 0};
        news = sigtimedwait(&lease_break, nullptr, &limit) == SIGIO ? 'b' : 't';
        fcntl(fd, F_SETLEASE, F_UNLCK);
        _exit(write(ready[1], &news, 1) == 1 ? 0 : 1);
    }
    close(ready[1]);
    char taken = 'n';
    if (read(ready[0], &taken, 1) != 1 || taken != 'y') {
        close(ready[0]);
        waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "no write lease can be taken here";
    }
    const run_result result = run_imgseal(dir, {"payload.bin", "258", "image.bin"});
    char broken = 'n';
    EXPECT_EQ(read(ready[0], &broken, 1), 1);
    EXPECT_EQ(broken, 'b') << "the lease holder was never told of the tool's open";
    close(ready[0]);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, success_output(9, 0x6F91, "image.bin"));
    EXPECT_EQ(read_file(dir / "image.bin"), image_of("123456789"));
}

TEST_F(EndToEnd, PayloadNamedAsItsOwnReadOnlyTargetIsRefusedAsThePayload)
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
    EXPECT_EQ(result.out, "Target file payload.bin is the payload file\r\n");
    EXPECT_EQ(read_file(dir / "payload.bin"), "123456789");
}

}  // namespace
