// Runs retention once over a directory, as the last step of a run does: the setting, then prune.
//   prune_driver DIR
#include <cstdio>

#include "config/settings.h"
#include "store/prune.h"
#include "sys/clock.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: prune_driver DIR\n");
        return 2;
    }
    const auto days = velkaro::retentionDaysSetting();
    const auto result = days ? velkaro::prune(argv[1], velkaro::wallClockNow(), *days)
                             : velkaro::Result<void>(std::unexpected(days.error()));
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().text.c_str());
        return 1;
    }
    return 0;
}
