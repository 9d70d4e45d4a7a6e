// Termination signals during a seal: one that ends the run leaves no image
// and ends the run by that signal, even while the report waits on a full
// standard output; one the caller ignores or blocks is the caller's, and
// the seal completes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imgseal_runner.h"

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
    const callers_signal cases[] = {
        {"SIGHUP ignored", SIGHUP, 0, SIGHUP},
        {"SIGTERM blocked", 0, SIGTERM, SIGTERM},
    };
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

// A run into a regular file, whose image is complete while its report
// waits on a full, blocking standard output: a held signal still ends the
// run while the stream stays full, undoes the image and kills the run by
// that signal, with nothing of the report delivered; drained instead, the
// stream gets the whole report and the run succeeds.
TEST_F(Signals, HeldSignalEndsTheRunWhileTheReportWaitsOnAFullStream)
{
    using namespace std::chrono_literals;
    write_file(dir / "nine.bin", "123456789");
    // Long enough that the report is more than a page, the most a pipe is
    // sure to take in one write.
    std::string long_name;
    while (long_name.size() < 4000) {
        long_name += "./";
    }
    long_name += "image.bin";
    struct blocked_report {
        const char* what;
        stream_kind kind;
        bool signalled;  // else drained
        std::string target;
    };
    const blocked_report cases[] = {
        {"pipe, SIGTERM", stream_kind::pipe, true, "image.bin"},
        {"pipe, drained", stream_kind::pipe, false, "image.bin"},
        {"pipe, report longer than the pipe, drained", stream_kind::pipe, false, long_name},
        {"stream socket, SIGTERM", stream_kind::socket, true, "image.bin"},
        {"stream socket, drained", stream_kind::socket, false, "image.bin"},
        {"terminal, SIGTERM", stream_kind::terminal, true, "image.bin"},
        {"terminal, drained", stream_kind::terminal, false, "image.bin"},
    };
    for (const blocked_report& blocked : cases) {
        SCOPED_TRACE(blocked.what);
        fs::remove(dir / "image.bin");
        const full_stream stream = full_blocking_stream(blocked.kind);
        const std::string report = success_output(9, 0x6F91, blocked.target);
        std::string received;
        bool waited = false;
        bool ended_while_full = false;
        std::chrono::steady_clock::duration signal_to_end{};
        const auto act_once_it_waits = [&](pid_t tool) {
            waited = wait_while_running(tool, [&] {
                return size_or_zero(dir / "image.bin") == 13 && waits_on_its_output(tool);
            });
            if (!waited) {
                return;
            }
            if (blocked.signalled) {
                const auto sent = std::chrono::steady_clock::now();
                kill(tool, SIGTERM);
                // A generous bound, for a slow or loaded machine; past it
                // the stream is drained so that the run can end.
                while (!tool_has_ended(tool) && std::chrono::steady_clock::now() - sent < 10s) {
                    std::this_thread::sleep_for(1ms);
                }
                signal_to_end = std::chrono::steady_clock::now() - sent;
                ended_while_full = tool_has_ended(tool);
                if (ended_while_full) {
                    return;
                }
            }
            // The test holds a writing end too, so this read stops at the
            // report's end, or at the filling's where the report must not come.
            const std::size_t expected = stream.filled + (blocked.signalled ? 0 : report.size());
            (void)read_stream(stream.test_end, received, {.limit = expected, .time_limit = 10s});
        };
        const run_result result =
            run_imgseal(dir, {"nine.bin", "258", blocked.target},
                        {.stdout_fd = stream.tool_end, .while_running = act_once_it_waits});
        close(stream.tool_end);
        // Whatever the tool wrote past the report is read too, to the end.
        EXPECT_TRUE(read_stream(stream.test_end, received, {.time_limit = 10s}));
        close(stream.test_end);
        EXPECT_TRUE(waited) << "the run never waited on its full standard output";
        const std::string after_the_filling =
            received.substr(std::min(stream.filled, received.size()));
        if (blocked.signalled) {
            EXPECT_TRUE(ended_while_full) << "the run was still alive "
                                          << std::chrono::duration<double>(signal_to_end).count()
                                          << " s after the signal, its output still full";
            EXPECT_EQ(result.signal, SIGTERM);
            EXPECT_EQ(after_the_filling, "");
            EXPECT_FALSE(fs::exists(dir / "image.bin"));
        } else {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(after_the_filling, report);
            EXPECT_EQ(read_file(dir / "image.bin"), image_of("123456789"));
        }
    }
}

}  // namespace
