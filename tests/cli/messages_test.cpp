// The report and the failure lines: one write each, delivered whatever the
// standard output they go to, and a report that can't be delivered is a
// failure.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "imgseal_runner.h"
#include "system_call_injection.h"

namespace {

using namespace imgseal_test;
using namespace std::chrono_literals;

// A packet socket keeps each write a packet of its own, so it shows how many
// writes the report took.
TEST_F(Messages, ReportIsOneWrite)
{
    write_file(dir / "nine.bin", "123456789");
    write_file(dir / "fw.img", "previous image");
    struct report {
        std::string target;
        int status;
        std::string out;
    };
    const report reports[] = {
        {"fw.img", 0, success_output(9, 0x6F91, "fw.img")},
        {"/dev/full", 1, write_failure_output(9, "/dev/full", "No space left on device")},
    };
    for (const report& expected : reports) {
        SCOPED_TRACE(expected.target);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        const run_result result =
            run_imgseal(dir, {"nine.bin", "258", expected.target}, {.stdout_fd = ends[1]});
        close(ends[1]);
        std::vector<std::string> packets;
        char packet[65536];
        ssize_t got = 0;
        while ((got = recv(ends[0], packet, sizeof packet, 0)) > 0) {
            packets.emplace_back(packet, static_cast<std::size_t>(got));
        }
        close(ends[0]);
        EXPECT_EQ(packets, std::vector<std::string>{expected.out});
        EXPECT_EQ(result.status, expected.status);
    }
}

// poll calls a pipe of one page full once anything is in it, though a short
// write still fits.
TEST_F(Messages, ReportFitsIntoAOnePagePipeWithRoomLeft)
{
    write_file(dir / "nine.bin", "123456789");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE))),
              sysconf(_SC_PAGESIZE));
    ASSERT_EQ(write(ends[1], "before", 6), 6);
    const run_result result =
        run_imgseal(dir, {"nine.bin", "258", "image.bin"}, {.stdout_fd = ends[1]});
    close(ends[1]);
    std::string received;
    EXPECT_TRUE(read_stream(ends[0], received));
    close(ends[0]);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(received, "before" + success_output(9, 0x6F91, "image.bin"));
    EXPECT_EQ(read_file(dir / "image.bin"), image_of("123456789"));
}

// The caller's standard output is a non-blocking pipe that is full when the
// tool starts, and drained a moment later.
TEST_F(Messages, FullNonBlockingStandardOutputIsWaitedOnWithItsFlagsKept)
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
        // The test holds a write end too, so this read stops at the report's end.
        (void)read_stream(ends[0], received, {.limit = filled + report.size(), .time_limit = 10s});
    };
    const run_result result =
        run_imgseal(dir, {"payload.bin", "258", "image.bin"},
                    {.stdout_fd = ends[1], .while_running = drain_once_it_waits});
    EXPECT_NE(fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0) << "the caller's file flags were changed";
    // Whatever the tool wrote past the report is read too, to the end.
    close(ends[1]);
    EXPECT_TRUE(read_stream(ends[0], received));
    close(ends[0]);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(received.substr(std::min(filled, received.size())), report);
    EXPECT_EQ(read_file(dir / "image.bin"), image_of("123456789"));
}

TEST_F(Messages, DevNullTargetKeepsTheMessagesWhereTheyWouldGo)
{
    write_file(dir / "nine.bin", "123456789");
    // /dev/null as standard output too, or standard output closed (and so
    // put on /dev/null): the report is discarded, standard error stays clean.
    for (const std::string script : {
             "imgseal nine.bin 258 /dev/null > /dev/null 2> err.txt",
             "imgseal nine.bin 258 /dev/null >&- 2> err.txt",
         }) {
        SCOPED_TRACE(script);
        const run_result shell = run_shell(dir, script);
        EXPECT_EQ(shell.status, 0);
        EXPECT_EQ(shell.out, "");
        EXPECT_EQ(file_or_missing(dir / "err.txt"), "");
    }
    const run_result result = run_imgseal(dir, {"nine.bin", "258", "/dev/null"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, success_output(9, 0x6F91, "/dev/null"));
}

// The seal is whole and closed, but its report can't be delivered: the run
// fails, and the image goes again, a new file as well as one appended to a
// log through standard error.
TEST_F(Messages, UndeliveredReportIsAFailureAndLeavesNoImage)
{
    write_file(dir / "payload.bin", "123456789");
    const run_result result =
        run_imgseal(dir, {"payload.bin", "258", "image.bin"}, {.stdout_path = "/dev/full"});
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(fs::exists(dir / "image.bin"));

    write_file(dir / "ci.log", "build step 1\n");
    EXPECT_EQ(run_shell(dir, "imgseal payload.bin 258 /dev/stderr > /dev/full 2>> ci.log").status,
              1);
    EXPECT_EQ(read_file(dir / "ci.log"), std::string("build step 1\n"));
}

// Where the report goes when it can't be told whether a standard stream is
// the target: never into that stream, which may carry the image.
// `imgseal nine.bin 258 /dev/stdout` into a pipe, with each query of
// standard output's status, and of the status of the name /dev/stdout,
// failing in turn: the pipe carries the image alone; the report is on
// standard error, or nowhere.
TEST_F(Messages, StreamWhoseIdentityCantBeToldGetsNoMessageUnderStrace)
{
    if (const std::string missing = why_no_fault_injection(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    write_file(dir / "nine.bin", "123456789");
    const std::vector<std::string> operands = {"nine.bin", "258", "/dev/stdout"};
    const fs::path trace = dir / "trace.txt";
    (void)run_imgseal(dir, operands, under_strace({"-qq", "-y", "-o", trace.string()}));
    std::vector<system_call> identity_queries;
    for (const system_call& call : parse_trace(read_file(trace).value_or(""))) {
        if (call.name.find("stat") != std::string::npos &&
            (first_argument(call).starts_with("1<") ||
             call.text.find("\"/dev/stdout\"") != std::string::npos)) {
            identity_queries.push_back(call);
        }
    }
    fs::remove(trace);
    ASSERT_GE(identity_queries.size(), 2U);
    for (const system_call& query : identity_queries) {
        SCOPED_TRACE(query.name + " #" + std::to_string(query.occurrence));
        const run_result result = run_imgseal(
            dir, operands, under_strace(failing(query, EIO, {"-qq", "-o", "/dev/null"})));
        EXPECT_EQ(result.out, image_of("123456789"));
        EXPECT_TRUE(result.err == "" || result.err == success_output(9, 0x6F91, "/dev/stdout"))
            << result.err;
    }
}

}  // namespace
