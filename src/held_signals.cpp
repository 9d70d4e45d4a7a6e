#include "held_signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Where no signalfd can be had (the descriptor limit reached), how long a
// wait goes before it looks again for a held signal.
constexpr int signal_check_interval_ms = 100;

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

bool holds_signals(const held_signals& held)
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&held.set, signal_number) == 1) {
            return true;
        }
    }
    return false;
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

// A signalfd of the held set turns readable once one of them is pending; it
// is never read, so the signal stays pending for its release to end the run.
int wait_for_descriptor_or_held_signal(int fd, short events, const held_signals& held)
{
    const bool watching = holds_signals(held);
    const int signals = watching ? signalfd(-1, &held.set, SFD_NONBLOCK | SFD_CLOEXEC) : -1;
    const int timeout_ms = watching && signals < 0 ? signal_check_interval_ms : -1;
    int outcome = 0;
    for (;;) {
        // poll passes over the negative descriptor of a missing signalfd.
        pollfd watched[2] = {{fd, events, 0}, {signals, POLLIN, 0}};
        const int ready = poll(watched, 2, timeout_ms);
        if (ready < 0 && errno != EINTR) {
            outcome = errno;
            break;
        }
        const bool signalled =
            signals >= 0 ? (watched[1].revents & POLLIN) != 0 : held_signal_pending(held);
        if (signalled) {
            outcome = EINTR;
            break;
        }
        if (watched[0].revents != 0) {
            break;
        }
    }
    if (signals >= 0) {
        close(signals);
    }
    return outcome;
}
