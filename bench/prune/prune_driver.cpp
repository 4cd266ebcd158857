// Runs retention once over a directory, as the last step of a run does.
//   prune_driver DIR
#include <cstdio>

#include "store/prune.h"
#include "sys/clock.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: prune_driver DIR\n");
        return 2;
    }
    const auto result = velkaro::prune(argv[1], velkaro::wallClockNow());
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().text.c_str());
        return 1;
    }
    return 0;
}
