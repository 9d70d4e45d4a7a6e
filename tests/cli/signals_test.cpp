// Termination signals during a seal: one that ends the run leaves no image
// and ends the run by that signal, even while the report waits on a full
// standard output; one the caller ignores or blocks is the caller's, and
// the seal completes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "imgseal_runner.h"
#include "system_call_injection.h"
#include "test_needs.h"

namespace {

using namespace imgseal_test;

// A payload of holes: large enough that the seal is still running when the
// signal comes, at no cost in disk space.
constexpr std::size_t sparse_size = 512 * mib;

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

TEST_F(Signals, TerminationSignalMidSealRemovesTheImageAndEndsTheRunByThatSignal)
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

TEST_F(Signals, SignalsTheCallerIgnoresOrBlocksLeaveTheSealWhole)
{
    make_sparse_file(dir / "payload.bin", sparse_size);
    const fs::path image = dir / "image.bin";
    const std::string sealed = success_output(sparse_size, crc_of_zeros(sparse_size), "image.bin");
    struct callers_signal {
        const char* what;
        int ignored;
        int blocked;
        int sent;
    };
    std::vector<callers_signal> cases = {
        {"SIGHUP ignored", SIGHUP, 0, SIGHUP},
        {"SIGTERM blocked", 0, SIGTERM, SIGTERM},
    };
    // A real-time signal is queued, each one sent kept apart.
    if (tool_emulator().empty()) {
        cases.push_back({"SIGRTMIN ignored", SIGRTMIN, 0, SIGRTMIN});
    }
    for (const callers_signal& caller : cases) {
        SCOPED_TRACE(caller.what);
        fs::remove(image);
        const run_result result =
            run_imgseal(dir, {"payload.bin", "258", "image.bin"},
                        {.ignored_signal = caller.ignored,
                         .blocked_signal = caller.blocked,
                         .while_running = signal_once_writing(image, caller.sent)});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, sealed);
        EXPECT_EQ(size_or_zero(image), sparse_size + 4);
    }
}

// A standard output that takes nothing more, and blocks a writer that
// does not ask otherwise: the tool's end, the test's end, which reads
// nothing until the test drains it, and how much the filling put in.
struct full_stream {
    int tool_end = -1;
    int test_end = -1;
    std::size_t filled = 0;
};

enum class stream_kind { pipe, socket, terminal };

// Writes until the stream refuses more and poll sees no room coming (a
// terminal moves what it holds on to its reader a moment later).
std::size_t fill_to_the_brim(int fd)
{
    const std::string filler(4096, 'f');
    std::size_t filled = 0;
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
    pollfd room{fd, POLLOUT, 0};
    do {
        ssize_t put = 0;
        while ((put = write(fd, filler.data(), filler.size())) > 0) {
            filled += static_cast<std::size_t>(put);
        }
    } while (poll(&room, 1, 200) > 0);
    EXPECT_EQ(fcntl(fd, F_SETFL, flags), 0);
    return filled;
}

full_stream full_blocking_stream(stream_kind kind)
{
    full_stream stream;
    int ends[2] = {-1, -1};
    switch (kind) {
        case stream_kind::pipe:
            // One page, the least a pipe holds, so a long report takes
            // several writes.
            EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
            EXPECT_EQ(fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE))),
                      sysconf(_SC_PAGESIZE));
            stream = {ends[1], ends[0]};
            break;
        case stream_kind::socket:
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
            stream = {ends[1], ends[0]};
            break;
        case stream_kind::terminal: {
            // Raw, so the report arrives byte for byte.
            const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            EXPECT_GE(controller, 0) << "no terminal: " << std::strerror(errno);
            EXPECT_EQ(grantpt(controller), 0);
            EXPECT_EQ(unlockpt(controller), 0);
            char name[256] = "";
            EXPECT_EQ(ptsname_r(controller, name, sizeof name), 0);
            const int terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
            EXPECT_GE(terminal, 0) << name << ": " << std::strerror(errno);
            termios raw{};
            EXPECT_EQ(tcgetattr(terminal, &raw), 0);
            cfmakeraw(&raw);
            EXPECT_EQ(tcsetattr(terminal, TCSANOW, &raw), 0);
            stream = {terminal, controller};
            break;
        }
    }
    stream.filled = fill_to_the_brim(stream.tool_end);
    return stream;
}

// Asleep on its full standard output: in a write that waits for room, or in
// poll (or select) for it.
bool waits_on_its_output(pid_t tool)
{
    const std::string wait = kernel_wait_of(tool);
    for (const char* waiting : {"poll", "select", "pipe_write", "sock_alloc_send", "wait_woken"}) {
        if (wait.find(waiting) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The tool itself, where `started` is the tracer it runs under: the child
// of the tracer's that runs the tool's binary (the tracer may start others
// of its own first, to probe the system).
pid_t tool_under(pid_t started, bool traced)
{
    if (!traced) {
        return started;
    }
    const std::string children_of_started =
        "/proc/" + std::to_string(started) + "/task/" + std::to_string(started) + "/children";
    // The kernel keeps the first 15 bytes of a command's name.
    const std::string command = tool_binary().filename().string().substr(0, 15) + "\n";
    pid_t tool = started;
    (void)wait_while_running(started, [&] {
        std::istringstream children(read_file(children_of_started).value_or(""));
        for (pid_t child = 0; children >> child;) {
            if (read_file("/proc/" + std::to_string(child) + "/comm") == command) {
                tool = child;
                return true;
            }
        }
        return false;
    });
    return tool;
}

// How a report that waits on a full stream ends: by SIGTERM while the
// stream stays full, the same once the stream has taken a first page of it
// and is full again, or with the stream drained.
enum class ending { signalled, signalled_after_a_page, drained };

// The report of a nine-byte seal into `target`, which waits on a full,
// blocking standard output of `kind`. Signalled, the run must end by SIGTERM
// while the stream stays full, with no more of the report delivered and
// the image removed; drained instead, the stream gets the whole report and
// the run succeeds. `fault` is a system call failed by strace for the run.
struct blocked_report {
    const char* what;
    stream_kind kind;
    ending end;
    std::string target = "image.bin";
    std::string fault = {};
    bool as_another_user = false;  // than the one who made the stream
    // A SIGHUP the caller ignores comes first, and the run must drop it and
    // go on waiting.
    bool ignored_signal_first = false;
};

// Whether `signal_number` has been sent to the process `tool` and not yet
// taken off its pending set.
bool pending_in(pid_t tool, int signal_number)
{
    const std::string status = read_file("/proc/" + std::to_string(tool) + "/status").value_or("");
    const std::size_t at = status.find("ShdPnd:");
    if (at == std::string::npos) {
        return false;
    }
    const unsigned long long pending = std::stoull(status.substr(at + 7), nullptr, 16);
    return ((pending >> static_cast<unsigned>(signal_number - 1)) & 1U) != 0;
}

// The bytes a pipe holds.
std::size_t unread_in(int pipe_end)
{
    int unread = 0;
    return ioctl(pipe_end, FIONREAD, &unread) == 0 ? static_cast<std::size_t>(unread) : 0;
}

void check_blocked_report(const fs::path& dir, const blocked_report& blocked)
{
    using namespace std::chrono_literals;
    SCOPED_TRACE(blocked.what);
    // A pipe of one page takes a page of the report only where a page is
    // PIPE_BUF bytes; a pipe of larger pages takes the whole report.
    if (blocked.end == ending::signalled_after_a_page && sysconf(_SC_PAGESIZE) != PIPE_BUF) {
        return;
    }
    fs::remove(dir / "image.bin");
    const full_stream stream = full_blocking_stream(blocked.kind);
    const std::string report = success_output(9, 0x6F91, blocked.target);
    const bool signalled = blocked.end != ending::drained;
    // A page, the most a pipe takes whole, where the report is longer.
    const std::size_t let_through =
        blocked.end == ending::signalled_after_a_page ? std::size_t{PIPE_BUF} : 0;
    EXPECT_GT(report.size(), let_through);
    std::string received;
    bool waited = false;
    bool ended_while_full = false;
    std::chrono::steady_clock::duration signal_to_end{};
    const auto act_once_it_waits = [&](pid_t started) {
        const pid_t tool = tool_under(started, !blocked.fault.empty());
        waited = wait_while_running(tool, [&] {
            return size_or_zero(dir / "image.bin") == 13 && waits_on_its_output(tool);
        });
        if (!waited) {
            ADD_FAILURE() << "tool " << tool << " of " << started << " waits in "
                          << kernel_wait_of(tool) << " with an image of "
                          << size_or_zero(dir / "image.bin") << " bytes";
            return;
        }
        if (let_through != 0) {
            (void)read_stream(stream.test_end, received,
                              {.limit = stream.filled, .time_limit = 10s});
            EXPECT_TRUE(wait_while_running(tool, [&] {
                return unread_in(stream.test_end) == let_through && waits_on_its_output(tool);
            })) << "the run never waited again with a page of its report in the pipe";
        }
        if (signalled && blocked.ignored_signal_first) {
            kill(tool, SIGHUP);
            EXPECT_TRUE(wait_while_running(tool, [&] {
                return !pending_in(tool, SIGHUP) && waits_on_its_output(tool);
            })) << "the run ended on a signal its caller ignores";
        }
        if (signalled) {
            const auto sent = std::chrono::steady_clock::now();
            kill(tool, SIGTERM);
            // A generous bound, for a slow or loaded machine; past it the
            // stream is drained so that the run can end.
            while (!(ended_while_full = tool_has_ended(tool)) &&
                   std::chrono::steady_clock::now() - sent < 10s) {
                std::this_thread::sleep_for(1ms);
            }
            signal_to_end = std::chrono::steady_clock::now() - sent;
            if (ended_while_full) {
                return;
            }
        }
        // The test holds a writing end too, so this read stops at the
        // report's end, or at the filling's where the report must not come.
        const std::size_t expected = stream.filled + (signalled ? let_through : report.size());
        (void)read_stream(stream.test_end, received, {.limit = expected, .time_limit = 10s});
    };
    run_options options = {};
    if (!blocked.fault.empty()) {
        options = under_strace({"-qq", "-o", "/dev/null", "-e", "inject=" + blocked.fault});
    }
    options.as_unprivileged_user = blocked.as_another_user;
    options.ignored_signal = blocked.ignored_signal_first ? SIGHUP : 0;
    options.stdout_fd = stream.tool_end;
    options.while_running = act_once_it_waits;
    const run_result result = run_imgseal(dir, {"nine.bin", "258", blocked.target}, options);
    close(stream.tool_end);
    // Whatever the tool wrote past the report is read too, to the end.
    EXPECT_TRUE(read_stream(stream.test_end, received, {.time_limit = 10s}));
    close(stream.test_end);
    EXPECT_TRUE(waited) << "the run never waited on its full standard output";
    const std::string after_the_filling = received.substr(std::min(stream.filled, received.size()));
    if (signalled) {
        EXPECT_TRUE(ended_while_full)
            << "the run was still alive " << std::chrono::duration<double>(signal_to_end).count()
            << " s after the signal, its output still full";
        EXPECT_EQ(result.signal, SIGTERM);
        EXPECT_EQ(after_the_filling, report.substr(0, let_through));
        EXPECT_FALSE(fs::exists(dir / "image.bin"));
    } else {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(after_the_filling, report);
        EXPECT_EQ(read_file(dir / "image.bin"), image_of("123456789"));
    }
}

// Long enough that the report is more than a page, the most a pipe is sure
// to take in one write.
std::string long_target_name()
{
    std::string name;
    while (name.size() < 4070) {
        name += "./";
    }
    return name + "image.bin";
}

TEST_F(Signals, HeldSignalEndsTheRunWhileTheReportWaitsOnAFullStream)
{
    write_file(dir / "nine.bin", "123456789");
    const blocked_report cases[] = {
        {"pipe, SIGTERM", stream_kind::pipe, ending::signalled},
        {"pipe, an ignored SIGHUP, then SIGTERM",
         stream_kind::pipe,
         ending::signalled,
         "image.bin",
         {},
         false,
         true},
        {"pipe, drained", stream_kind::pipe, ending::drained},
        {"pipe, report longer than the pipe, drained", stream_kind::pipe, ending::drained,
         long_target_name()},
        {"pipe, SIGTERM with a page of a longer report in", stream_kind::pipe,
         ending::signalled_after_a_page, long_target_name()},
        {"stream socket, SIGTERM", stream_kind::socket, ending::signalled},
        {"stream socket, drained", stream_kind::socket, ending::drained},
        {"terminal, SIGTERM", stream_kind::terminal, ending::signalled},
        {"terminal, drained", stream_kind::terminal, ending::drained},
    };
    for (const blocked_report& blocked : cases) {
        check_blocked_report(dir, blocked);
    }
}

// Without a signalfd (the descriptor limit reached), and on a system that
// can't write a pipe without waiting (an older kernel, an emulator), so
// the write waits for poll to see room first.
TEST_F(Signals, HeldSignalEndsTheRunWhileTheReportWaitsWhereTheSystemOffersLessUnderStrace)
{
    if (const std::string missing = why_no_fault_injection(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    write_file(dir / "nine.bin", "123456789");
    const std::string no_signalfd = "signalfd4:error=EMFILE";
    const std::string no_write_at_once = "pwritev2:error=EOPNOTSUPP";
    const blocked_report cases[] = {
        {"no signalfd, SIGTERM", stream_kind::pipe, ending::signalled, "image.bin", no_signalfd},
        {"no signalfd, drained", stream_kind::pipe, ending::drained, "image.bin", no_signalfd},
        {"no signalfd, an ignored SIGHUP, then SIGTERM", stream_kind::pipe, ending::signalled,
         "image.bin", no_signalfd, false, true},
        {"no write at once, SIGTERM", stream_kind::pipe, ending::signalled, "image.bin",
         no_write_at_once},
        {"no write at once, report longer than the pipe, drained", stream_kind::pipe,
         ending::drained, long_target_name(), no_write_at_once},
        {"no write at once, SIGTERM with a page of a longer report in", stream_kind::pipe,
         ending::signalled_after_a_page, long_target_name(), no_write_at_once},
    };
    for (const blocked_report& blocked : cases) {
        check_blocked_report(dir, blocked);
    }

    // Nor does the run wait where a pipe has room, though poll calls it full
    // (a pipe of one page with a few bytes in it), and nobody reads it.
    SCOPED_TRACE("no write at once, a one-page pipe with room left");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE))),
              sysconf(_SC_PAGESIZE));
    ASSERT_EQ(write(ends[1], "before", 6), 6);
    run_options options =
        under_strace({"-qq", "-o", "/dev/null", "-e", "inject=" + no_write_at_once});
    options.stdout_fd = ends[1];
    const run_result result = run_imgseal(dir, {"nine.bin", "258", "image.bin"}, options);
    close(ends[1]);
    std::string received;
    EXPECT_TRUE(read_stream(ends[0], received, {.time_limit = std::chrono::seconds(10)}));
    close(ends[0]);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(received, "before" + success_output(9, 0x6F91, "image.bin"));
}

// A pipe that can't be opened anew by the run's user either, as where a
// build runs the tool as another user with its own output, so the writes
// wait for poll's room; a report longer than a page then goes a page at a
// time.
TEST_F(Signals, HeldSignalEndsTheRunWhileTheReportWaitsOnAnotherUsersPipeAsRootUnderStrace)
{
    if (const std::string missing = why_not_root("to run the tool as another user than the pipe's");
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    if (const std::string missing = why_no_fault_injection(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    if (const std::string unreachable = open_folder_to_everyone(); !unreachable.empty()) {
        GTEST_SKIP() << unreachable;
    }
    fs::permissions(dir, fs::perms::all);  // where that user makes the image
    write_file(dir / "nine.bin", "123456789");
    const std::string no_write_at_once = "pwritev2:error=EOPNOTSUPP";
    const blocked_report cases[] = {
        {"SIGTERM", stream_kind::pipe, ending::signalled, "image.bin", no_write_at_once, true},
        {"SIGTERM with a page of a longer report in", stream_kind::pipe,
         ending::signalled_after_a_page, long_target_name(), no_write_at_once, true},
        {"report longer than the pipe, drained", stream_kind::pipe, ending::drained,
         long_target_name(), no_write_at_once, true},
    };
    for (const blocked_report& blocked : cases) {
        check_blocked_report(dir, blocked);
    }
}
}  // namespace
