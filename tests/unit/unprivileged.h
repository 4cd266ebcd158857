// Runs a check as an unprivileged user. Root ignores permission bits, so a "permission denied"
// case proves nothing as root: there the check runs in a forked child that has dropped to
// nobody (uid/gid 65534) and hands its one line of result back through a pipe.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>

namespace velkaro {

inline std::string runUnprivileged(const std::function<std::string()>& check) {
    if (::geteuid() != 0) return check();
    std::array<int, 2> ends{};
    if (::pipe(ends.data()) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const std::string result = check();
        (void)!::write(ends[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string result;
    std::array<char, 4096> buf{};
    for (ssize_t n; (n = ::read(ends[0], buf.data(), buf.size())) > 0;)
        result.append(buf.data(), n);
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "unprivileged child failed";
    return result;
}

}  // namespace velkaro
