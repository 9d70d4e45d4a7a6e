#include "held_signals.h"

namespace {

// Signals whose default action ends the process and that only ever come
// from outside: from a user, a terminal, a timer or another process.
// Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) mean the run
// itself went wrong and must end it at once.
constexpr int outside_termination_signals[] = {
    SIGHUP,    SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

bool left_at_default(int signal_number, const sigset_t& blocked_by_caller)
{
    struct sigaction action {};
    // A signal the caller ignores would be kept pending once blocked, and
    // would then cut the run short for nothing.
    return sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_DFL &&
           sigismember(&blocked_by_caller, signal_number) == 0;
}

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
    for (const int signal_number : outside_termination_signals) {
        if (left_at_default(signal_number, blocked_by_caller)) {
            sigaddset(&held.set, signal_number);
        }
    }
    // Every real-time signal ends the process by default.
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        if (left_at_default(signal_number, blocked_by_caller)) {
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
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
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
