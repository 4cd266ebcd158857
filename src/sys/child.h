// Running a child program without a shell: the command search over $PATH, the reduction of
// its environment, and one run with stdin from /dev/null and stdout+stderr into one pipe that
// is drained while the child runs. The child inherits descriptors 0, 1 and 2, those the caller
// hands on (as 3, 4, ...), and the default action of SIGPIPE. Of its output the first and last 512 KiB are
// kept, with a line between them that says how many bytes were left out. A termination signal that the
// process received (sys/signals.h) is passed on to the child while it runs, and no child starts after one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace velkaro {

// Looks `name` (no "/") up in `pathVar`. Empty elements mean "."; a hit through a relative
// element is refused. Errors: exec: "<name>": executable file not found in $PATH, or
// exec: "<name>": cannot run executable found relative to current directory.
// Hand-written: which candidates qualify and why a relative hit is refused are our rules.
Result<std::string> findCommand(std::string_view name, std::string_view pathVar);

// The process's environment, each key once: of inherited duplicates the first entry wins.
std::vector<std::string> processEnvironment();

// Takes `key` out of the process's own environment, for a library in this process (libpq) to
// see what a child would be given. Only while no other thread reads the environment.
void unsetEnvironmentVariable(const char* key);

// Keeps the last entry of each key (text before the first "="), in the survivors' order; an
// entry without "=" passes. An entry holding a NUL byte fails the whole list with
// "exec: environment variable contains NUL".
Result<std::vector<std::string>> reduceEnvironment(const std::vector<std::string>& env);

// "exit status N", "signal: <description>" or "signal N", plus " (core dumped)".
std::string waitStatusText(int status);

struct ChildRun {
    Result<void> outcome;  // success for exit status 0; otherwise the start or exit error
    std::string output;    // stdout and stderr together, in the order written
};

// Finds `name` in $PATH, reduces `env`, starts `argv` (argv[0] is what the child sees as its
// name), collects its output and waits without a time limit for the child to exit; once it has,
// only what is already in the pipe is read, so a process it left behind holding the pipe open
// is not waited for. A failed start returns empty output. The child holds `inherit[i]` as its
// descriptor 3 + i, so it can open exactly that file as /proc/self/fd/<3 + i>. `input`, when
// given, is its standard input in place of /dev/null (a pipe: a file name could be opened twice).
// `watch`, when given, hears each piece of the output as it is read, and an empty piece whenever
// about a quarter of a second has passed without one, so that a caller can show progress.
using OutputWatch = std::function<void(std::string_view piece)>;
ChildRun runChild(std::string_view name, const std::vector<std::string>& argv,
                  const std::vector<std::string>& env, const std::vector<int>& inherit = {}, int input = -1,
                  const OutputWatch& watch = {});

// runChild for a tool whose output matters only when it fails: success, or the one error
// "<what>: <start or exit error>: <its output without white space at both ends>", which keeps
// the start or exit error as its cause.
Result<void> runTool(std::string_view what, std::string_view name, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env, const std::vector<int>& inherit = {},
                     int input = -1);

}  // namespace velkaro
