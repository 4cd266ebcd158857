// check: the backups judged as a monitoring plugin judges (OK, WARNING, CRITICAL, UNKNOWN), from
// the inventory and, when asked, a verification of the newest `ok` archive. Reads only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_check.h"
#include "archives/archive_store.h"
#include "archives/inventory.h"
#include "sys/clock.h"
#include "sys/error.h"

namespace velkaro {

// Seconds from a duration: one or more numbers each followed by its unit (s, m, h or d), in any
// order ("1h30m", "2d"), or one bare number of seconds ("90"). "1h30" and "" are refused:
// "bad duration "<text>": ...". Hand-written: the unit rules are ours and no library states them.
Result<std::int64_t> parseDuration(std::string_view text);

// "3h12m", "2d4h", "5m30s", "45s": the two largest units that are not zero, rounded down.
std::string formatDuration(std::int64_t seconds);

enum class PluginStatus : std::uint8_t { ok = 0, warning = 1, critical = 2, unknown = 3 };

struct CheckOptions {
    std::int64_t warningAge = std::int64_t{26} * 3600;
    std::int64_t criticalAge = std::int64_t{50} * 3600;
    std::size_t minArchives = 2;
    bool verifyNewest = false;
    std::string instance;  // VELKARO_INSTANCE_NAME, named in the line; "" for none
};

struct CheckReport {
    PluginStatus status = PluginStatus::ok;
    std::vector<std::string> problems;      // the most severe first; none when OK
    std::string summary;                    // what is there, in a few words
    std::optional<std::int64_t> newestAge;  // seconds; none when no archive is `ok`
    std::size_t okArchives = 0;
    std::int64_t bytes = 0;  // the sizes of all archive files
    CheckOptions options;
};

// The judgement of `inv` as of its `now`; `newestCheck` is the verification of the newest `ok`
// archive when one was made.
CheckReport judgeBackups(const Inventory& inv, const CheckOptions& options, const ArchiveCheck* newestCheck);

// Takes the store's inventory, reads its newest `ok` archive back when asked
// (ArchiveStore::checkOne), and judges. A store that holds nothing at all gets its note as a
// problem when archives were found elsewhere (settings lost or mistyped); a look that fails
// leaves the judgement as it is. Errors: the store cannot be read.
Result<CheckReport> checkBackups(ArchiveStore& store, const Instant& now,
                                 const Result<RetentionRule>& retention, const CheckOptions& options);

}  // namespace velkaro
