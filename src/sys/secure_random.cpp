#include "sys/secure_random.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sys/errno_text.h"
#include "sys/fd.h"

namespace velkaro {
namespace {

constexpr int kWarnAfterMs = 60'000;

void writeLine(const std::string& line) {
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

[[noreturn]] void randomSourceFailed(std::string_view program, int err) {
    writeLine(std::string(program) + ": fatal: cannot read the secure random source: " + errnoText(err) +
              "\n");
    std::_Exit(2);
}

// Waits for the kernel's random pool for up to `limitMs` and tells how long it waited. /dev/random
// reports when the pool is ready; where it cannot be used the wait goes in short naps, after each
// of which the caller asks the pool again.
int waitForPool(int limitMs) {
    const Fd dev(::open("/dev/random", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    const bool pollable = dev && ::fstat(dev.get(), &st) == 0 && S_ISCHR(st.st_mode);
    pollfd ready{dev.get(), POLLIN, 0};
    const int timeoutMs = pollable ? limitMs : std::min(limitMs, 250);
    const int n = ::poll(&ready, pollable ? 1 : 0, timeoutMs);
    return n == 0 ? timeoutMs : 0;  // ready, or interrupted: no time is counted
}

void fillFromUrandom(std::string_view program, RandomPart& out) {
    const Fd dev(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!dev) randomSourceFailed(program, errno);
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(dev.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) randomSourceFailed(program, n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
}

}  // namespace

RandomPart secureRandomPart(std::string_view program) {
    RandomPart out{};
    // Asks without blocking until the warning is out, then waits in the call itself.
    for (int waitedMs = 0;;) {
        const bool warned = waitedMs >= kWarnAfterMs;
        const ssize_t n = ::getrandom(out.data(), out.size(), warned ? 0 : GRND_NONBLOCK);
        if (n == static_cast<ssize_t>(out.size())) return out;
        if (n >= 0 || errno == EINTR) continue;
        if (errno == ENOSYS) {
            fillFromUrandom(program, out);
            return out;
        }
        if (errno != EAGAIN || warned) randomSourceFailed(program, errno);
        waitedMs += waitForPool(kWarnAfterMs - waitedMs);
        if (waitedMs >= kWarnAfterMs)
            writeLine(std::string(program) +
                      ": warning: waited 60 seconds for the kernel's random pool; still waiting\n");
    }
}

}  // namespace velkaro
