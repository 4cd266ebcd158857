// velkaro-backup: one verified backup of the control-plane database per start. No arguments;
// every setting comes from the environment. Exit status 0 on success, 1 on failure.
#include <cstdio>
#include <string>

#include "run/backup.h"

int main() {
    const auto result = velkaro::backup();
    if (!result) {
        // Written whole, so a tool's output quoted in the error survives even a NUL byte.
        const std::string line = "control-plane backup failed: " + result.error().text + "\n";
        (void)std::fwrite(line.data(), 1, line.size(), stderr);  // nothing to do if it fails
        return 1;
    }
    return 0;
}
