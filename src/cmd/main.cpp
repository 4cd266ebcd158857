// velkaro-backup: one verified backup of the control-plane database per start. No arguments;
// every setting comes from the environment. Exit status 0 on success, 1 on failure.
#include <cstdio>
#include <new>
#include <string>

#include "run/backup.h"
#include "sys/sha256.h"
#include "sys/signals.h"

namespace {

constexpr char kFailed[] = "control-plane backup failed: ";

void writeAll(const char* text, std::size_t size) {
    (void)std::fwrite(text, 1, size, stderr);  // nothing to do if it fails
}

}  // namespace

int main() {
    velkaro::prepareProcess();
    velkaro::initCrypto();
    velkaro::Result<void> result;
    try {
        result = velkaro::backup();
    } catch (const std::bad_alloc&) {
        // The clean-ups have run on the way out; the line is written without allocating.
        if (const int sig = velkaro::terminationSignal(); sig != 0) velkaro::endBySignal(sig);
        static constexpr char kNoMemory[] = "control-plane backup failed: cannot allocate memory\n";
        writeAll(kNoMemory, sizeof kNoMemory - 1);
        return 1;
    }
    // Stopped on request: the tool was stopped and the clean-ups ran; end as the signal would have.
    if (const int sig = velkaro::terminationSignal(); sig != 0) velkaro::endBySignal(sig);
    if (!result) {
        // Written whole, so a tool's output quoted in the error survives even a NUL byte.
        const std::string line = kFailed + result.error().text + "\n";
        writeAll(line.data(), line.size());
        return 1;
    }
    return 0;
}
