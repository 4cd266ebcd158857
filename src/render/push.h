// What push and verify --remote show: one line per archive (push: then one per object that
// retention deleted, then the problems), or the same as one JSON document on one line.
#pragma once

#include <string>
#include <vector>

#include "ctl/push.h"
#include "sys/clock.h"

namespace velkaro {

// "pushed <archive> (<bytes> bytes in <s> s)[: <what it repaired>]", "skipped <archive>: <why>"
// ("already in the store", "older than the store keeps (N days)", ...),
// "FAIL <archive>: <reason>", "deleted <object>", "kept <object>: locked until <date>",
// "FAIL retention: <reason>".
std::string renderPushText(const PushReport& report);

// {"archives": [{"archive", "outcome", "bytes", "seconds", "reason"}], "deleted": [...],
//  "locked": [{"object", "until"}], "problems": [...], "ok": bool} on one line.
std::string renderPushJson(const PushReport& report);

// The push's series for node_exporter: velkaro_backup_push_success, _last_run_timestamp_seconds
// (`now`) and _archives{outcome}; `report` null for a push that ended before any archive.
std::string pushMetricsText(const PushReport* report, const Instant& now);

}  // namespace velkaro
