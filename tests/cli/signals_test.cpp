// Termination signals during a seal: one that ends the run leaves no image
// and ends the run by that signal; one the caller ignores or blocks is the
// caller's, and the seal completes.

#include <signal.h>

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

}  // namespace
