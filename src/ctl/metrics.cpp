/*
 * Gathers a store's inventory for metrics, on request with a check of its newest good archive, and
 * replaces a text file.
 */
#include "ctl/metrics.h"

#include "archives/archive_check.h"
#include "store/atomic_write.h"

namespace velkaro {

Result<MetricsReport> collectMetrics(ArchiveStore& store, const Instant& now,
                                     const Result<RetentionRule>& retention, bool verifyNewest) {
    MetricsReport report{VELKARO_TRY(store.inventory(now, retention, false)), std::nullopt};
    if (!verifyNewest) return report;
    const InventorySummary s = summarize(report.inventory);
    // Set before the search, so a store without an `ok` archive reports false, while an empty
    // value means that no check was asked for.
    report.newestVerified = false;
    if (s.newestOk != nullptr) {
        const ArchiveCheck check = store.checkOne(*s.newestOk);
        report.newestVerified = !check.gone && check.problems.empty();
    }
    return report;
}

Result<void> writeTextfile(const std::string& path, std::string_view text) {
    return replaceFile(path, text, 0644);
}

}  // namespace velkaro
