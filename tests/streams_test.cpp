// A target name that leads to the tool's own standard output or standard
// error, where that is a regular file: the image goes through the
// descriptor as it stands, at its position and with its append mode, as
// from any tool writing to standard output; a failure cuts the file back to
// what it held before.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "failed_system_call.h"
#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;

class Streams : public EndToEnd {};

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
        EXPECT_EQ(shell_status("cd '" + dir.string() + "' && '" + tool_binary().string() +
                               "' nine.bin 258 " + name + " > out.txt 2>> ci.log"),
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

// The seal is whole and closed, but its report can't be delivered: the run
// fails, and the appended image goes again.
TEST_F(Streams, UndeliveredReportCutsTheFileBack)
{
    write_file(dir / "nine.bin", "123456789");
    write_file(dir / "ci.log", "build step 1\n");
    EXPECT_EQ(shell_status("cd '" + dir.string() + "' && '" + tool_binary().string() +
                           "' nine.bin 258 /dev/stderr > /dev/full 2>> ci.log"),
              1);
    EXPECT_EQ(read_file(dir / "ci.log"), std::string("build step 1\n"));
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
