/*
 * Asks the system about descriptors, the user and CPUs, and gives a usable default where a query
 * fails.
 */
#include "sys/host.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velkaro {

bool isTerminal(int fd) {
    return ::isatty(fd) == 1;
}

int terminalColumns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

unsigned effectiveUserId() {
    return ::geteuid();
}

int cpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    // The affinity call fails when the kernel's mask is larger than cpu_set_t; the online count
    // then stands in.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace velkaro
