// Bytes from the kernel's cryptographically secure random source.
#pragma once

#include <array>
#include <string_view>

namespace velkaro {

using RandomPart = std::array<unsigned char, 8>;

// 8 bytes from getrandom (or /dev/urandom where the kernel lacks the call). While the kernel's
// pool is not ready it waits, and after 60 s of waiting, however the wait is done, warns once on
// standard error ("<program>: warning: ..."). A source that fails ends the process at once with
// status 2 and "<program>: fatal: ..." on standard error: nothing the caller set up runs.
RandomPart secureRandomPart(std::string_view program);

}  // namespace velkaro
