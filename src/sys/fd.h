// An owned file descriptor: closed when it goes out of scope, unless released first.
// `closeChecked` closes it now and reports the result; the descriptor is never closed twice.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velkaro {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now; returns 0 or the errno of close(2). Linux releases the descriptor either way.
    int closeChecked() {
        const int fd = release();
        if (fd < 0 || ::close(fd) == 0) return 0;
        return errno;
    }

private:
    int fd_ = -1;
};

}  // namespace velkaro
