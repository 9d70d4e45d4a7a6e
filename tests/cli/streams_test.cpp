// Targets that are streams, and the tool's own standard streams: a FIFO, a
// pipe, a socket or a block device as the target, standard output as the
// target, shared with standard error, closed, or impossible to put in place.

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imgseal_runner.h"
#include "system_call_injection.h"
#include "test_needs.h"

namespace {

using namespace imgseal_test;

const std::string nine = "123456789";

TEST_F(Streams, FifoTargetReceivesTheWholeImageInOrder)
{
    const std::string payload = random_bytes(3 * mib + 7, 1);
    write_file(dir / "payload.bin", payload);
    ASSERT_EQ(mkfifo((dir / "image.fifo").c_str(), 0600), 0);
    std::string received;
    std::jthread reader = read_fifo(dir / "image.fifo", received);
    const run_result result = run_imgseal(dir, {"payload.bin", "258", "image.fifo"});
    finish_fifo_read(reader, dir / "image.fifo");
    const std::uint16_t crc = crc_of(payload);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, success_output(payload.size(), crc, "image.fifo"));
    EXPECT_TRUE(received == header_bytes(0x0102, crc) + payload);
}

// A pipe as the target, of the default size or made smaller by the caller,
// is grown to take a whole chunk and delivers every image whole and in
// order to a reader that takes small pieces.
TEST_F(Streams, PipeTargetIsGrownAndGetsEveryImageWhole)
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
            std::jthread reader = read_stream_aside(ends[0], received, {.piece = 4096});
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

TEST_F(Streams, TargetThatIsStandardOutputGetsTheImageAlone)
{
    write_file(dir / "nine.bin", nine);
    const std::string image = image_of(nine);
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
    EXPECT_EQ(result.err, write_failure_output(9, "/dev/stdout", "No space left on device"));
}

TEST_F(Streams, StandardOutputSocketTakesTheImageThroughItsDescriptor)
{
    write_file(dir / "nine.bin", nine);
    for (const std::string name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        std::string received;
        std::jthread reader = read_stream_aside(ends[0], received);
        const run_result result = run_imgseal(dir, {"nine.bin", "258", name},
                                              {.stdout_fd = ends[1], .messages_on_stderr = true});
        close(ends[1]);
        reader.join();
        close(ends[0]);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(received, image_of(nine));
        EXPECT_EQ(result.err, success_output(9, 0x6F91, name));
    }
}

TEST_F(Streams, ImageSharedWithBothStandardStreamsHoldsTheImageAlone)
{
    write_file(dir / "nine.bin", nine);
    // The messages can go nowhere: the status alone tells the outcome.
    for (const std::string script : {
             "imgseal nine.bin 258 /dev/stdout > fw.img 2>&1",
             "imgseal nine.bin 258 fw.img > fw.img 2>&1",
             "{ imgseal nine.bin 258 /dev/stdout; echo $? > status; } 2>&1 | cat > fw.img; "
             "exit $(cat status)",
         }) {
        SCOPED_TRACE(script);
        fs::remove(dir / "fw.img");
        EXPECT_EQ(run_shell(dir, script).status, 0);
        EXPECT_EQ(file_or_missing(dir / "fw.img"), image_of(nine));
    }
}

TEST_F(Streams, RefusedRunNeverWritesIntoStandardOutputAsTarget)
{
    write_file(dir / "nine.bin", nine);
    for (const std::string name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run_shell(dir, "imgseal missing.bin 258 " + name + " > fw.img 2> err.txt").status,
                  1);
        EXPECT_EQ(file_or_missing(dir / "fw.img"), "");
        EXPECT_EQ(file_or_missing(dir / "err.txt"), open_failure_output("missing.bin"));

        // Standard output appends to the payload itself.
        EXPECT_EQ(run_shell(dir, "imgseal nine.bin 258 " + name + " >> nine.bin 2> err.txt").status,
                  1);
        EXPECT_EQ(file_or_missing(dir / "nine.bin"), nine);
        EXPECT_EQ(file_or_missing(dir / "err.txt"), is_the_payload_output(name));
    }
}

// With descriptors 0 and 1 closed, the files the tool opens must not take
// their places, or the report would be written into the image.
TEST_F(Streams, ClosedStandardStreamsKeepTheReportOutOfTheImage)
{
    write_file(dir / "payload.bin", nine);
    const run_result result = run_imgseal(dir, {"payload.bin", "258", "image.bin"},
                                          {.start_without_stdin_and_stdout = true});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(dir / "image.bin"), header_bytes(0x0102, 0x6F91) + nine);
}

// With standard input and output closed and no /dev/null to put in their
// place (a minimal chroot), the payload and the target would take them,
// and the report would land in the image.
TEST_F(Streams, StandardStreamsThatCantBePutInPlaceStopTheRunFirstAsRoot)
{
    if (const std::string missing = why_not_root("to hide /dev/null in a mount namespace");
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    if (!shell_succeeds("unshare -m true")) {
        GTEST_SKIP() << "needs unshare to hide /dev/null in a mount namespace";
    }
    write_file(dir / "nine.bin", nine);
    EXPECT_EQ(run_shell(dir,
                        "unshare -m sh -c 'mount -t tmpfs none /dev && "
                        "exec imgseal nine.bin 258 fw.img <&- >&-'")
                  .status,
              1);
    EXPECT_FALSE(fs::exists(dir / "fw.img"));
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
TEST_F(Streams, BlockDeviceTargetIsSyncedBeforeSuccessAsRoot)
{
    if (const std::string missing = why_not_root("for loop devices"); !missing.empty()) {
        GTEST_SKIP() << missing;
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
        EXPECT_EQ(result.out,
                  write_failure_output(payload.size(), full.path, "Input/output error"));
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

// A target name that leads to the tool's own standard output or standard
// error, where that is a regular file: the image goes through the
// descriptor as it stands, at its position and with its append mode, as
// from any tool writing to standard output; a failure cuts the file back to
// what it held before.

const std::string standard_output_names[] = {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"};

// Writes `text` through `fd` at its position, as the next command of a
// shell group sharing the stream would.
void write_through(int fd, const std::string& text)
{
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// `for i in 1 2 3; do imgseal p$i 258 /dev/stdout; done > bundle.bin`, then
// a trailer: the images in order, the trailer after them.
TEST_F(Streams, ImagesOneAfterAnotherOnStandardOutputMakeABundle)
{
    const std::string payloads[] = {"123456789", "", random_bytes(3 << 20U, 31)};
    const std::string payload_names[] = {"p1", "p2", "p3"};
    for (std::size_t i = 0; i < std::size(payloads); ++i) {
        write_file(dir / payload_names[i], payloads[i]);
    }
    for (const std::string& name : standard_output_names) {
        SCOPED_TRACE(name);
        const int bundle =
            open((dir / "bundle.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ASSERT_GE(bundle, 0);
        std::string expected;
        for (std::size_t i = 0; i < std::size(payloads); ++i) {
            const run_result result =
                run_imgseal(dir, {payload_names[i], "258", name},
                            {.stdout_fd = bundle, .messages_on_stderr = true});
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, success_output(payloads[i].size(), crc_of(payloads[i]), name));
            expected += image_of(payloads[i]);
        }
        write_through(bundle, "trailer\n");
        close(bundle);
        EXPECT_TRUE(read_file(dir / "bundle.bin") == expected + "trailer\n");
    }
}

// `imgseal p 258 /dev/stdout >> log`: appended, whatever the descriptor's
// position; the log's lines before it stay.
TEST_F(Streams, AppendedStandardOutputKeepsWhatTheFileHeld)
{
    write_file(dir / "nine.bin", "123456789");
    for (const std::string& name : standard_output_names) {
        SCOPED_TRACE(name);
        write_file(dir / "log", "earlier line\n");
        const int log = open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(log, 0);
        const run_result result = run_imgseal(dir, {"nine.bin", "258", name},
                                              {.stdout_fd = log, .messages_on_stderr = true});
        close(log);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, success_output(9, 0x6F91, name));
        EXPECT_EQ(read_file(dir / "log"), "earlier line\n" + image_of("123456789"));
    }
}

// `imgseal p 258 /dev/stderr 2>> ci.log`: the image is appended to the log,
// and the report goes to standard output.
TEST_F(Streams, AppendedStandardErrorTakesTheImageAndTheReportGoesToStandardOutput)
{
    write_file(dir / "nine.bin", "123456789");
    for (const std::string name : {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"}) {
        SCOPED_TRACE(name);
        write_file(dir / "ci.log", "build step 1\n");
        EXPECT_EQ(run_shell(dir, "imgseal nine.bin 258 " + name + " > out.txt 2>> ci.log").status,
                  0);
        EXPECT_EQ(read_file(dir / "ci.log"), "build step 1\n" + image_of("123456789"));
        EXPECT_EQ(read_file(dir / "out.txt"), success_output(9, 0x6F91, name));
    }
}

// `ulimit -f` cuts the image short: the file is cut back to what it held
// before the run, and a writer after the run goes on from where the run
// began, appending or not.
TEST_F(Streams, FailedSealCutsTheFileBackToWhereTheRunBegan)
{
    const std::size_t length = 1 << 20U;
    write_file(dir / "payload.bin", random_bytes(length, 32));
    for (const int append : {O_APPEND, 0}) {
        SCOPED_TRACE(append == 0 ? "at the descriptor's position" : "appending");
        write_file(dir / "log", "");
        const int log = open((dir / "log").c_str(), O_WRONLY | append | O_CLOEXEC);
        ASSERT_GE(log, 0);
        write_through(log, "earlier line\n");
        const run_result result = run_imgseal(
            dir, {"payload.bin", "258", "/dev/stdout"},
            {.file_size_limit = 64 << 10U, .stdout_fd = log, .messages_on_stderr = true});
        write_through(log, "later line\n");
        close(log);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "\r\nPayload length " + std::to_string(length) +
                                  "\r\nUnable to write file /dev/stdout: File too large\r\n");
        EXPECT_EQ(read_file(dir / "log"), "earlier line\nlater line\n");
    }
}

// Standard output is the target, and standard error's status can't be read
// when the report's stream is chosen: standard error may be the target too,
// so it takes no report. Success is claimed only once it is delivered, so
// the run fails, unreported, and undoes what it can: a file is cut back, a
// pipe keeps what it was sent.
TEST_F(Streams, ReportNoStreamCanSafelyTakeFailsTheRunUnreportedUnderStrace)
{
    if (const std::string missing = why_no_fault_injection(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    write_file(dir / "nine.bin", nine);
    const fs::path trace = dir / "trace";
    for (const bool to_a_file : {false, true}) {
        SCOPED_TRACE(to_a_file ? "standard output appended to a file" : "standard output a pipe");
        std::string received;
        const auto run = [&](const std::vector<std::string>& strace_options) {
            write_file(dir / "log", "earlier line\n");
            received.clear();
            int ends[2] = {-1, -1};
            if (!to_a_file) {
                EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
            }
            const int out =
                to_a_file ? open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : ends[1];
            EXPECT_GE(out, 0);
            std::jthread reader;
            if (!to_a_file) {
                reader = read_stream_aside(ends[0], received);
            }
            run_options options = under_strace(strace_options);
            options.stdout_fd = out;
            run_result result = run_imgseal(dir, {"nine.bin", "258", "/dev/stdout"}, options);
            close(out);
            if (!to_a_file) {
                reader.join();
                close(ends[0]);
            }
            return result;
        };

        const run_result clean = run({"-f", "-qq", "-y", "-o", trace.string()});
        ASSERT_EQ(clean.status, 0);
        ASSERT_EQ(clean.err, success_output(9, 0x6F91, "/dev/stdout"));
        // The last query of standard error's status: the one that chooses
        // the stream for the opened target's report.
        const std::vector<system_call> calls = parse_trace(read_file(trace).value_or(""));
        std::optional<system_call> query;
        for (const system_call& call : calls) {
            const bool status_query = call.name == "newfstatat" || call.name == "fstat" ||
                                      call.name == "statx" || call.name == "fstat64" ||
                                      call.name == "fstatat64";
            if (status_query && first_argument(call).starts_with("2<")) {
                query = call;
            }
        }
        ASSERT_TRUE(query) << "no status query of standard error in " << calls.size() << " calls";

        const run_result failed =
            run(failing(*query, EIO, {"-f", "-qq", "-y", "-o", trace.string()}));
        ASSERT_NE(read_file(trace).value_or("").find("(INJECTED)"), std::string::npos);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.err, "");
        if (to_a_file) {
            EXPECT_EQ(read_file(dir / "log"), std::string("earlier line\n"));
        } else {
            EXPECT_TRUE(image_of(nine).starts_with(received));
        }
    }
}

// A termination signal during the seal: the file is cut back as after a
// failure, and the tool then dies by that signal.
TEST_F(Streams, SignalDuringTheSealCutsTheFileBack)
{
    make_sparse_file(dir / "payload.bin", std::uintmax_t{512} << 20U);
    write_file(dir / "log", "earlier line\n");
    const int log = open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(log, 0);
    const run_result result = run_imgseal(
        dir, {"payload.bin", "258", "/dev/stdout"},
        {.stdout_fd = log, .messages_on_stderr = true, .while_running = [&](pid_t tool) {
             wait_while_running(tool, [&] {
                 std::error_code missing;
                 return fs::file_size(dir / "log", missing) > 13 + (1U << 20U);
             });
             EXPECT_EQ(kill(tool, SIGTERM), 0);
         }});
    close(log);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir / "log"), std::string("earlier line\n"));
}

}  // namespace
