// What the process learns about the machine and its own descriptors. Neither call can fail.
#pragma once

namespace velkaro {

// True when `fd` is open on a terminal.
bool isTerminal(int fd);

// The width in columns of the terminal open as `fd`: 80 when it does not say.
int terminalColumns(int fd);

// The process's effective user id, which owns what it creates. Cannot fail.
unsigned effectiveUserId();

// The CPUs this process may run on (its affinity mask); at least 1.
int cpuCount();

}  // namespace velkaro
