// How a drill's result is shown: one line for a success, a short report for a failure, JSON, and
// the node_exporter textfile. Every form shows the same facts; nothing here prints, apart from
// writeDrillTextfile writing its file.
#pragma once

#include <string>
#include <string_view>

#include "restore/drill.h"
#include "sys/error.h"

namespace velkaro {

// A passed drill in one line: archive and its source ("cp-... (remote)"), database and what became of it,
// tables, rows, checks, and every phase's seconds.
std::string drillLine(const DrillResult& result);

// A failed drill: that line's facts, then one line per check ("ok" or "FAILED"), each ending in "\n".
std::string drillReport(const DrillResult& result);

// archive, source ("local" or "remote"), database, ok, kept, checks [{name, ok, detail}], tables {name:
// rows}, seconds {...}.
std::string drillJson(const DrillResult& result);

// velkaro_backup_drill_success, _last_run_timestamp_seconds (the end of the run),
// _duration_seconds and _restore_seconds, with HELP and TYPE lines; every sample carries the label
// source="local" or source="remote".
std::string drillTextfile(const DrillResult& result);

// Writes drillTextfile to `path` through replaceFile, mode 0644 so that node_exporter can read it;
// with an `instance`, every series carries it (withInstanceLabel).
Result<void> writeDrillTextfile(const std::string& path, const DrillResult& result,
                                std::string_view instance = {});

}  // namespace velkaro
