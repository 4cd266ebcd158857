// What a long restore or drill is doing, for a progress line that the command shows while it
// waits: the phase, the time since the command began, and pg_restore's latest line while it
// restores. The callback runs on the thread that does the work, so it must be quick.
#pragma once

#include <functional>
#include <string_view>

namespace velkaro {

struct RestoreProgress {
    std::string_view phase;   // "verifying", "restoring", ...
    double seconds = 0;       // since the command began
    std::string_view latest;  // pg_restore's latest --verbose line while restoring, else ""
};

using RestoreProgressFn = std::function<void(const RestoreProgress&)>;

}  // namespace velkaro
