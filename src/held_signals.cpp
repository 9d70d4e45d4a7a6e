#include "held_signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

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

sigset_t termination_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : outside_termination_signals) {
        sigaddset(&signals, signal_number);
    }
    // Every real-time signal ends the process by default.
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        sigaddset(&signals, signal_number);
    }
    return signals;
}

// A process starts with no handlers, so a signal is either at its default
// or ignored, as the caller left it: the run never changes these. One whose
// disposition can't be read is taken to end the run, which then undoes its
// image rather than risk leaving half of one.
bool ignored_by_caller(int signal_number)
{
    struct sigaction action {};
    return sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// A blocked signal stays pending even where it is ignored; taken off the
// pending set, it can't be mistaken for one that ends the run.
void drop_pending(int signal_number)
{
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    constexpr timespec no_wait{};
    // A real-time signal may be queued more than once.
    while (sigtimedwait(&just_this, nullptr, &no_wait) == signal_number) {
    }
}

}  // namespace

held_signals no_held_signals()
{
    held_signals held{};
    sigemptyset(&held.set);
    return held;
}

// Which of them the caller ignores is only asked once one is pending: most
// runs never see a signal, and asking about each of forty costs as much as
// the rest of a small seal's start.
held_signals hold_termination_signals()
{
    held_signals held = no_held_signals();
    const sigset_t termination = termination_signals();
    sigset_t blocked_by_caller;
    if (sigprocmask(SIG_BLOCK, &termination, &blocked_by_caller) != 0) {
        return held;
    }
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&termination, signal_number) == 1 &&
            sigismember(&blocked_by_caller, signal_number) == 0) {
            sigaddset(&held.set, signal_number);
        }
    }
    return held;
}

// Asked signal by signal: glibc 2.36's sigisemptyset calls a set that
// holds only signals above 32, the real-time ones, empty.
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
            if (!ignored_by_caller(signal_number)) {
                return true;
            }
            drop_pending(signal_number);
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
// One the caller ignores is dropped, and the wait goes on.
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
        const bool maybe_signalled = signals < 0 || (watched[1].revents & POLLIN) != 0;
        if (maybe_signalled && held_signal_pending(held)) {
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
