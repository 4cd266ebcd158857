#include "sys/child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ranges>
#include <set>
#include <string>

#include "sys/errno_text.h"
#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// Built by appending: GCC 12 at -O3 reports a false -Wrestrict on "\"" + std::string(...).
std::string quoted(std::string_view name) {
    std::string text(1, '"');
    text.append(name).push_back('"');
    return text;
}

bool qualifies(const std::string& candidate) {
    const auto st = statPath(candidate);
    if (!st || S_ISDIR(st->st_mode)) return false;
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) return true;
    // Where the check itself is refused, the mode's execute bits decide.
    if (errno == ENOSYS || errno == EPERM) return (st->st_mode & 0111) != 0;
    return false;
}

std::string_view keyOf(std::string_view entry) {
    const std::size_t eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

constexpr std::array<std::string_view, 32> kSignalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

// RAII for the spawn attribute objects, so every way out releases them.
struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnActions() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnActions() {
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// What is kept of a child's output: its first and its last kHalf bytes. A healthy tool prints
// far less; a broken one must not be able to take the run's memory with it.
constexpr std::size_t kHalf = std::size_t{512} * 1024;

struct OutputCapture {
    std::string head;
    std::string tail;          // a ring of kHalf bytes once the head is full
    std::size_t tailNext = 0;  // where the ring's next byte goes
    std::uint64_t leftOut = 0;

    void append(std::string_view bytes) {
        const std::size_t toHead = std::min(bytes.size(), kHalf - head.size());
        head.append(bytes.substr(0, toHead));
        bytes.remove_prefix(toHead);
        if (bytes.size() >= kHalf) {  // only the last kHalf of this piece can survive
            leftOut += tail.size() + bytes.size() - kHalf;
            tail.assign(bytes.substr(bytes.size() - kHalf));
            tailNext = 0;
            return;
        }
        for (const char c : bytes) {
            if (tail.size() < kHalf) {
                tail += c;
                continue;
            }
            tail[tailNext] = c;
            tailNext = (tailNext + 1) % kHalf;
            ++leftOut;
        }
    }

    std::string take() && {
        if (leftOut > 0) head += "\n[... " + std::to_string(leftOut) + " bytes of output left out ...]\n";
        head.append(tail, tailNext);
        head.append(tail, 0, tailNext);
        return std::move(head);
    }
};

bool hasExited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
}

// Reads the child's output while it runs. The pipe normally ends when the child does; a process
// that the child left behind may hold it open, so once the child has exited only what is already
// in the pipe is read. That is all the child wrote: its writes were done before it exited.
std::string drain(const Fd& readEnd, pid_t pid, const OutputWatch& watch) {
    OutputCapture output;
    std::array<char, 65536> buf{};
    for (bool exited = false;;) {
        if (!exited) {
            pollfd ready{readEnd.get(), POLLIN, 0};
            if (::poll(&ready, 1, 250) < 0 && errno != EINTR) break;
            exited = hasExited(pid);
            if (exited && ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) break;
            if (!exited && ready.revents == 0) {
                if (watch) watch({});
                continue;
            }
        }
        const ssize_t n = ::read(readEnd.get(), buf.data(), buf.size());
        if (n > 0) {
            output.append({buf.data(), static_cast<std::size_t>(n)});
            if (watch) watch({buf.data(), static_cast<std::size_t>(n)});
        } else if (n == 0 || errno != EINTR) {
            break;  // every writer is gone, or the exited child's pipe is empty
        }
    }
    return std::move(output).take();
}

}  // namespace

Result<std::string> findCommand(std::string_view name, std::string_view pathVar) {
    if (!pathVar.empty()) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = std::min(pathVar.find(':', start), pathVar.size());
            std::string_view dir = pathVar.substr(start, end - start);
            if (dir.empty()) dir = ".";
            const std::string candidate = joinPath(dir, name);
            if (qualifies(candidate)) {
                if (candidate.front() != '/')
                    return fail("exec: " + quoted(name) +
                                ": cannot run executable found relative to current directory");
                return std::string(candidate);
            }
            if (end == pathVar.size()) break;
            start = end + 1;
        }
    }
    return fail("exec: " + quoted(name) + ": executable file not found in $PATH");
}

std::vector<std::string> processEnvironment() {
    std::vector<std::string> env;
    std::set<std::string_view> seen;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        if (text.find('=') != std::string_view::npos && !seen.insert(keyOf(text)).second) continue;
        env.emplace_back(text);
    }
    return env;
}

void unsetEnvironmentVariable(const char* key) {
    (void)::unsetenv(key);
}

Result<std::vector<std::string>> reduceEnvironment(const std::vector<std::string>& env) {
    std::vector<std::string> kept;
    std::set<std::string_view> seen;
    bool sawNul = false;
    for (const std::string& entry : std::views::reverse(env)) {
        if (entry.find('\0') != std::string::npos) {
            sawNul = true;
            continue;
        }
        if (entry.find('=') != std::string::npos && !seen.insert(keyOf(entry)).second) continue;
        kept.push_back(entry);
    }
    if (sawNul) return fail("exec: environment variable contains NUL");
    return std::vector<std::string>(kept.rbegin(), kept.rend());
}

std::string waitStatusText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    std::string text;
    const int sig = WTERMSIG(status);
    text = "signal: ";
    if (sig > 0 && static_cast<std::size_t>(sig) < kSignalNames.size()) {
        text += kSignalNames[static_cast<std::size_t>(sig)];
    } else {
        text += "signal " + std::to_string(sig);
    }
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
}

ChildRun runChild(std::string_view name, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, const std::vector<int>& inherit, int input,
                  const OutputWatch& watch) {
    const char* pathVar = std::getenv("PATH");
    auto path = findCommand(name, pathVar == nullptr ? "" : pathVar);
    if (!path) return {std::unexpected(path.error()), {}};
    auto childEnv = reduceEnvironment(env);
    if (!childEnv) return {std::unexpected(childEnv.error()), {}};

    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return {std::unexpected(syscallError("pipe", errno)), {}};
    const Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);

    // Each descriptor handed on is first copied above its place and those of the others, so that
    // moving one into place never overwrites another; the copies go with the close that follows.
    const int firstFree = 3 + static_cast<int>(inherit.size());
    std::vector<Fd> copies;
    for (const int fd : inherit) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, firstFree);
        if (copy < 0) return {std::unexpected(syscallError("fcntl", errno)), {}};
        copies.emplace_back(copy);
    }
    Fd inputCopy;
    if (input >= 0) {
        const int copy = ::fcntl(input, F_DUPFD_CLOEXEC, firstFree);
        if (copy < 0) return {std::unexpected(syscallError("fcntl", errno)), {}};
        inputCopy = Fd(copy);
    }
    SpawnActions spawn;
    if (inputCopy) {
        ::posix_spawn_file_actions_adddup2(&spawn.actions, inputCopy.get(), 0);
    } else {
        ::posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    ::posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), 1);
    ::posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.get(), 2);
    for (std::size_t i = 0; i < copies.size(); ++i)
        ::posix_spawn_file_actions_adddup2(&spawn.actions, copies[i].get(), 3 + static_cast<int>(i));
    ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, firstFree);
    // The run ignores SIGPIPE for itself; a tool gets the default that it expects.
    sigset_t defaults{};
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    ::posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(childEnv->size() + 1);
    for (const std::string& e : *childEnv)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    if (auto stopping = checkTermination(); !stopping) return {std::move(stopping), {}};
    pid_t pid = 0;
    const int err =
        ::posix_spawn(&pid, path->c_str(), &spawn.actions, &spawn.attributes, args.data(), envp.data());
    writeEnd.reset();  // only the child may hold the writing end, or the drain never sees EOF
    if (err != 0) return {std::unexpected(pathError("fork/exec", *path, err)), {}};
    addRunningChild(pid);

    ChildRun run{{}, drain(readEnd, pid, watch)};
    // Forget the child while it is still a zombie: its pid cannot have been reused yet.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    removeRunningChild(pid);
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0)
        run.outcome = std::unexpected(syscallError("wait", errno));
    else if (status != 0)
        run.outcome = fail(waitStatusText(status));
    return run;
}

Result<void> runTool(std::string_view what, std::string_view name, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env, const std::vector<int>& inherit, int input) {
    ChildRun run = runChild(name, argv, env, inherit, input);
    if (run.outcome) return {};
    return std::unexpected(wrap(what, std::move(run.outcome).error(), trimSpace(run.output)));
}

}  // namespace velkaro
