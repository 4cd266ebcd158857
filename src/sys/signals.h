// Process-wide set-up that a run depends on, and what happens when someone asks it to stop.
// This is the one place that keeps state outside the run: a signal handler can reach nothing
// else. Everything here is safe to call more than once.
#pragma once

#include <sys/types.h>

#include "sys/error.h"

namespace velkaro {

// Turns core dumps off for the process and the programs it starts (a core would hold the
// database password), gives SIGCHLD its default action back (an inherited "ignore" makes every
// wait fail), and ignores SIGPIPE so that a closed output ends a write, not the process; the
// child runner gives its children the default SIGPIPE again.
void prepareProcess();

// From now on SIGTERM, SIGINT and SIGHUP no longer end the process at once: the first one is
// noted and passed on to the running child, so the run can stop it, clean up and then end by
// that signal (endBySignal). A signal that was ignored when the process started stays ignored.
void deferTermination();

// The first termination signal received since deferTermination, or 0.
int terminationSignal();

// "terminated by signal <N>" while a termination is pending: the run stops at its next step.
Result<void> checkTermination();

// The children that a termination signal is passed on to: every child of every thread that runs
// one (verify --jobs runs several at once). If a signal came in before the child was known, it is
// passed on now. Beyond kMaxRunningChildren at once, a child is not told.
void addRunningChild(pid_t pid);
void removeRunningChild(pid_t pid);
inline constexpr int kMaxRunningChildren = 1024;

// Ends the process by `sig` with its default action, as if the signal had never been caught.
[[noreturn]] void endBySignal(int sig);

}  // namespace velkaro
