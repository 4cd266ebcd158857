// metrics: the facts of the backup directory for Prometheus, and the atomic write of a textfile
// for node_exporter's textfile collector. Reads the backup directory only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ctl/inventory.h"
#include "sys/clock.h"
#include "sys/error.h"

namespace velkaro {

struct MetricsReport {
    Inventory inventory;                 // without digests
    std::optional<bool> newestVerified;  // asked for: whether the newest `ok` archive passed (false: none)
};

// The inventory of `dir`, and with `verifyNewest` the verification of its newest `ok` archive
// (pg_restore --list). Errors: the directory cannot be read.
Result<MetricsReport> collectMetrics(const std::string& dir, const Instant& now, const Result<int>& retention,
                                     bool verifyNewest);

// Replaces `path` with `text` atomically, mode 0644: node_exporter reads either the old file or
// the whole new one, never a part (store/atomic_write.h replaceFile). Errors are the failing
// call's own ("open|write|sync|close|chmod <transient>: ..." or "rename ...").
Result<void> writeTextfile(const std::string& path, std::string_view text);

}  // namespace velkaro
