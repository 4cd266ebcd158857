#include "sys/signals.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>

namespace velkaro {
namespace {

constexpr std::array kTerminationSignals = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read by the run: the only state that a handler may touch. The children
// are atomics: the runs of several threads (verify --jobs) set them at once.
volatile std::sig_atomic_t pendingSignal = 0;
std::array<std::atomic<pid_t>, kMaxRunningChildren> runningChildren{};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the handler must not take a lock");

void onTermination(int sig) {
    const int savedErrno = errno;
    if (pendingSignal == 0) pendingSignal = sig;
    for (const std::atomic<pid_t>& slot : runningChildren)
        if (const pid_t child = slot.load(); child > 0) (void)::kill(child, sig);
    errno = savedErrno;
}

}  // namespace

void prepareProcess() {
    const rlimit noCore{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &noCore);
    // Also covers a core pattern that pipes to a helper, which would ignore the limit.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    (void)std::signal(SIGCHLD, SIG_DFL);
    (void)std::signal(SIGPIPE, SIG_IGN);
}

void deferTermination() {
    struct sigaction action{};
    action.sa_handler = onTermination;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    for (const int sig : kTerminationSignals)
        ::sigaddset(&action.sa_mask, sig);
    for (const int sig : kTerminationSignals) {
        struct sigaction old{};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        (void)::sigaction(sig, &action, nullptr);
    }
}

int terminationSignal() {
    return pendingSignal;
}

Result<void> checkTermination() {
    if (const int sig = pendingSignal; sig != 0) return fail("terminated by signal " + std::to_string(sig));
    return {};
}

void addRunningChild(pid_t pid) {
    for (std::atomic<pid_t>& slot : runningChildren) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) break;
    }
    if (const int sig = pendingSignal; sig != 0) (void)::kill(pid, sig);
}

void removeRunningChild(pid_t pid) {
    for (std::atomic<pid_t>& slot : runningChildren) {
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0)) break;
    }
}

void endBySignal(int sig) {
    (void)std::signal(sig, SIG_DFL);
    sigset_t only{};
    ::sigemptyset(&only);
    ::sigaddset(&only, sig);
    (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)::raise(sig);
    ::_exit(128 + sig);  // not reached: the default action of these signals ends the process
}

}  // namespace velkaro
