#include "store/prune.h"

#include <algorithm>
#include <cstdlib>

#include "store/catalogue.h"
#include "sys/fs.h"

namespace velkaro {

Result<int> retentionDays(std::string_view value) {
    if (value.empty()) return 14;
    std::size_t i = 0;
    const bool negative = value[0] == '-';
    if (value[0] == '+' || value[0] == '-') i = 1;
    if (i == value.size()) return fail("backup retention must be 1..365 days");
    int days = 0;
    for (; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return fail("backup retention must be 1..365 days");
        days = std::min(days * 10 + (value[i] - '0'), 1000);  // past 365 the exact size is moot
    }
    if (negative) days = -days;
    if (days < 1 || days > 365) return fail("backup retention must be 1..365 days");
    return days;
}

Result<void> prune(const std::string& backupDir, const Instant& now) {
    const char* setting = std::getenv("VELKARO_BACKUP_RETENTION_DAYS");
    return prune(backupDir, now, VELKARO_TRY(retentionDays(setting == nullptr ? "" : setting)));
}

Result<void> prune(const std::string& backupDir, const Instant& now, int days) {
    const Catalogue catalogue = VELKARO_TRY(readCatalogue(backupDir, false));
    if (!catalogue.unreadable.empty()) return std::unexpected(catalogue.unreadable.front().error);
    for (const std::uint32_t expired : expiredEntries(catalogue, now, days)) {
        const std::string archive(catalogue.archiveName(catalogue.entries[expired]));
        const std::string manifest = archive + ".json";
        VELKARO_TRY(removeAt(catalogue.handle, archive.c_str(), catalogue.pathOf(archive)));
        VELKARO_TRY(removeAt(catalogue.handle, manifest.c_str(), catalogue.pathOf(manifest)));
    }
    return {};
}

}  // namespace velkaro
