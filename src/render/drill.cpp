/*
 * Turns one DrillResult into a text line, a longer report, a JSON object and a set of gauges.
 * drillReport starts from drillLine, which words the phases and the database's fate through the
 * helpers, while drillJson and drillTextfile read the record directly. The verdict comes from the
 * record's ok in each form and is not worked out again from the checks. Nothing here keeps state
 * between calls, so they may come in any order.
 */
#include "render/drill.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ctl/metrics.h"
#include "render/text.h"
#include "sys/text.h"

namespace velkaro {
namespace {

std::string phases(const DrillSeconds& s) {
    return "verify " + fixed(s.verify, 2) + " s, create " + fixed(s.create, 2) + " s, restore " +
           fixed(s.restore, 2) + " s, checks " + fixed(s.checks, 2) + " s, drop " + fixed(s.drop, 2) +
           " s, total " + fixed(s.total, 2) + " s";
}

// The order of the tests decides the wording: a missing database name ends it first, and kept is
// asked before dropped. Whatever is neither kept nor dropped counts as left behind, and the reader
// then gets the statement that removes it.
std::string databaseFate(const DrillResult& r) {
    if (r.database.empty()) return "no database";
    if (r.kept) return r.database + " (kept: drop it with DROP DATABASE " + r.database + ")";
    if (r.dropped) return r.database + " (dropped)";
    return r.database + " (left behind: drop it with DROP DATABASE " + r.database + ")";
}

// Seconds since the epoch with milliseconds, truncated like the civil time elsewhere.
std::string timestamp(const Instant& t) {
    // The division leaves whole milliseconds and %03d pads them: 12 s and 7,900,000 ns give
    // "12.007", where an unpadded 7 would read as seven tenths. This needs nanos from 0 to below
    // one second.
    char text[32];
    (void)std::snprintf(text, sizeof text, "%lld.%03d", static_cast<long long>(t.seconds),
                        t.nanos / 1'000'000);
    return text;
}

}  // namespace

std::string drillLine(const DrillResult& r) {
    // With no tables and no checks the line still holds, as "0 tables, 0 rows, 0 of 0 checks
    // passed".
    std::int64_t rows = 0;
    for (const auto& [name, count] : r.tables)
        rows += count;
    std::size_t passed = 0;
    for (const DrillCheck& c : r.checks)
        passed += c.ok ? 1 : 0;
    return std::string(r.ok ? "drill passed: " : "drill failed: ") +
           (r.archive.empty() ? "no archive" : r.archive) + " (" + std::string(originName(r.source)) +
           ") into " + databaseFate(r) + ": " + std::to_string(r.tables.size()) + " tables, " +
           std::to_string(rows) + " rows, " + std::to_string(passed) + " of " +
           std::to_string(r.checks.size()) + " checks passed; " + phases(r.seconds) + "\n";
}

std::string drillReport(const DrillResult& r) {
    // drillLine already ends in a line break, so the checks follow without a separator. Both marks
    // are ten characters wide, which lines up the check names.
    std::string text = drillLine(r);
    for (const DrillCheck& c : r.checks)
        text += std::string(c.ok ? "  ok      " : "  FAILED  ") + c.name + ": " + c.detail + "\n";
    return text;
}

std::string drillJson(const DrillResult& r) {
    nlohmann::ordered_json j;
    j["archive"] = r.archive;
    j["source"] = originName(r.source);
    j["database"] = r.database;
    j["ok"] = r.ok;
    j["kept"] = r.kept;
    // Made an array up front so that a drill without checks gives [] and not null; "tables" starts
    // as an empty object for the same reason.
    j["checks"] = nlohmann::ordered_json::array();
    for (const DrillCheck& c : r.checks)
        j["checks"].push_back({{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}});
    j["tables"] = nlohmann::ordered_json::object();
    for (const auto& [name, count] : r.tables)
        j["tables"][name] = count;
    const DrillSeconds& s = r.seconds;
    j["seconds"] = {{"verify", millis(s.verify)},   {"create", millis(s.create)},
                    {"restore", millis(s.restore)}, {"checks", millis(s.checks)},
                    {"drop", millis(s.drop)},       {"total", millis(s.total)}};
    return dumped(j);
}

std::string drillTextfile(const DrillResult& r) {
    // Every series names where the archive came from, so that drills of both sources tell apart.
    const std::string labels = "{source=\"" + std::string(originName(r.source)) + "\"}";
    // The heading takes the bare name and only the sample gets the labels. Each call returns its
    // own string, so the order in which the operands of + are evaluated cannot reorder the output.
    const auto metric = [&labels](std::string_view name, std::string_view help, const std::string& value) {
        std::string out;
        appendGauge(out, name, help);
        appendSample(out, std::string(name) + labels, value);
        return out;
    };
    return metric("velkaro_backup_drill_success", "1 when the last restore drill passed every check, else 0.",
                  r.ok ? "1" : "0") +
           metric("velkaro_backup_drill_last_run_timestamp_seconds", "When the last restore drill ended.",
                  timestamp(r.ended)) +
           metric("velkaro_backup_drill_duration_seconds", "How long the last restore drill took in all.",
                  fixed(r.seconds.total, 3)) +
           metric("velkaro_backup_drill_restore_seconds",
                  "How long pg_restore took in the last restore drill: the recovery time.",
                  fixed(r.seconds.restore, 3));
}

Result<void> writeDrillTextfile(const std::string& path, const DrillResult& result,
                                std::string_view instance) {
    return writeTextfile(path, withInstanceLabel(drillTextfile(result), instance));
}

}  // namespace velkaro
