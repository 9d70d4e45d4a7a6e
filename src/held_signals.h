// Termination signals held off while a target that can be undone is being
// written (a regular file, or a standard stream that is a file), so that an
// interrupted run can first undo its half image and then end by the signal
// that interrupted it, as if it had never been held. No
// handler is installed: the signals are blocked, polled and then released.
#pragma once

#include <signal.h>

struct held_signals {
    sigset_t set;  // the signals this run blocked; empty when it holds none
};

// Nothing held; for the parts of the run that a signal may end at once.
held_signals no_held_signals();

// Blocks every signal whose default action ends the process (SIGHUP, SIGINT,
// SIGTERM, SIGQUIT, the user, timer and real-time signals and the like)
// that the caller has not blocked: one the caller blocks stays blocked, and
// one the caller ignores stays ignored, dropped once found pending. Faults
// are not held, and SIGPIPE and SIGXFSZ are ignored by the run, which
// reports them as failed writes instead.
held_signals hold_termination_signals();

// True where the run holds any signal at all.
bool holds_signals(const held_signals& held);

// True once one of the held signals that the caller left at its default
// has arrived.
bool held_signal_pending(const held_signals& held);

// Waits until `fd` is ready for `events` (as poll means them, errors and
// hang-ups included) or one of the held signals has arrived, whichever
// comes first. Returns 0 for the descriptor, EINTR for a signal, or the
// error of a wait that failed.
int wait_for_descriptor_or_held_signal(int fd, short events, const held_signals& held);

// Unblocks the held signals. A pending one then ends the process by its
// default action, so this returns only if none was pending.
void release_held_signals(const held_signals& held);
