// metrics: the facts of a store (the backup directory or the bucket) for Prometheus, and the
// atomic write of a textfile for node_exporter's textfile collector. Reads the store only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archives/archive_store.h"
#include "archives/inventory.h"
#include "sys/clock.h"
#include "sys/error.h"

namespace velkaro {

struct MetricsReport {
    Inventory inventory;                 // without digests
    std::optional<bool> newestVerified;  // asked for: whether the newest `ok` archive passed (false: none)
};

// The store's inventory, and with `verifyNewest` whether its newest `ok` archive reads back
// (ArchiveStore::checkOne). Errors: the store cannot be read.
Result<MetricsReport> collectMetrics(ArchiveStore& store, const Instant& now,
                                     const Result<RetentionRule>& retention, bool verifyNewest);

// Replaces `path` with `text` atomically, mode 0644: node_exporter reads either the old file or
// the whole new one, never a part (store/atomic_write.h replaceFile). Errors are the failing
// call's own ("open|write|sync|close|chmod <transient>: ..." or "rename ...").
Result<void> writeTextfile(const std::string& path, std::string_view text);

}  // namespace velkaro
