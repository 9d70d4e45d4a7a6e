#include "held_signals.h"

namespace {

constexpr int termination_signals[] = {SIGHUP, SIGINT, SIGTERM};

}  // namespace

held_signals no_held_signals()
{
    held_signals held{};
    sigemptyset(&held.set);
    return held;
}

held_signals hold_termination_signals()
{
    held_signals held = no_held_signals();
    sigset_t blocked_by_caller;
    sigprocmask(SIG_BLOCK, nullptr, &blocked_by_caller);
    for (const int signal_number : termination_signals) {
        struct sigaction action {};
        // A signal the caller ignores would be kept pending once blocked, and
        // would then cut the run short for nothing.
        if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_DFL &&
            sigismember(&blocked_by_caller, signal_number) == 0) {
            sigaddset(&held.set, signal_number);
        }
    }
    sigprocmask(SIG_BLOCK, &held.set, nullptr);
    return held;
}

bool held_signal_pending(const held_signals& held)
{
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return false;
    }
    for (const int signal_number : termination_signals) {
        if (sigismember(&held.set, signal_number) == 1 &&
            sigismember(&pending, signal_number) == 1) {
            return true;
        }
    }
    return false;
}

void release_held_signals(const held_signals& held)
{
    sigprocmask(SIG_UNBLOCK, &held.set, nullptr);
}
