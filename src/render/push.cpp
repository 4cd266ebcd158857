/*
 * Shows the outcome of a push as lines for people, as one JSON document and as gauges. The first
 * two walk the same PushReport, archive by archive and then through what retention deleted, found
 * locked or failed at. The gauges need only the verdict and the counts by outcome, and can be
 * written without a report. outcomeName supplies the words for both the JSON and the metric
 * labels, so changing one there changes both.
 */
#include "render/push.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "render/text.h"
#include "sys/text.h"

namespace velkaro {
namespace {

std::string_view outcomeName(PushOutcome outcome) {
    switch (outcome) {
        case PushOutcome::pushed: return "pushed";
        case PushOutcome::skipped: return "skipped";
        case PushOutcome::failed: return "failed";
        case PushOutcome::resigned: return "resigned";
    }
    return "failed";
}

}  // namespace

std::string renderPushText(const PushReport& report) {
    std::string out;
    for (const PushedArchive& a : report.archives) {
        switch (a.outcome) {
            case PushOutcome::pushed: {
                // One decimal is enough for a reader, so 12.34 s shows as "12.3"; the JSON form
                // keeps the unrounded number. snprintf cuts at the size of the buffer and still
                // ends the string.
                char seconds[32];
                (void)std::snprintf(seconds, sizeof seconds, "%.1f", a.seconds);
                out +=
                    "pushed " + a.archive + " (" + std::to_string(a.bytes) + " bytes in " + seconds + " s)";
                // A pushed archive can carry a reason as well, which then follows on the same
                // line. oneLine is applied to reasons and problems because they are free text and
                // each entry has to stay on its own line.
                out += a.reason.empty() ? "\n" : ": " + oneLine(a.reason) + "\n";
                break;
            }
            case PushOutcome::skipped:
                out += "skipped " + a.archive + ": " +
                       (a.reason.empty() ? std::string("already in the store") : oneLine(a.reason)) + "\n";
                break;
            case PushOutcome::resigned:
                // The wording is fixed here, so a reason set on a resigned archive appears in the
                // JSON only.
                out += "signed " + a.archive + ": already in the store, its manifest was unsigned\n";
                break;
            case PushOutcome::failed: out += "FAIL " + a.archive + ": " + oneLine(a.reason) + "\n"; break;
        }
    }
    for (const std::string& object : report.deleted)
        out += "deleted " + object + "\n";
    for (const LockedObject& object : report.locked)
        out += "kept " + object.key + ": locked until " + object.until + "\n";
    for (const std::string& problem : report.problems)
        out += "FAIL retention: " + oneLine(problem) + "\n";
    return out;
}

std::string renderPushJson(const PushReport& report) {
    // Starts as an array so that a push without archives gives [] and not null, as does the list
    // of locked objects below.
    nlohmann::ordered_json archives = nlohmann::ordered_json::array();
    for (const PushedArchive& a : report.archives) {
        nlohmann::ordered_json row;
        row["archive"] = a.archive;
        row["outcome"] = outcomeName(a.outcome);
        row["bytes"] = a.bytes;
        row["seconds"] = a.seconds;
        // The key is absent when there is no reason, so readers of the JSON must treat it as
        // optional.
        if (!a.reason.empty()) row["reason"] = a.reason;
        archives.push_back(std::move(row));
    }
    nlohmann::ordered_json doc;
    doc["archives"] = std::move(archives);
    doc["deleted"] = report.deleted;
    nlohmann::ordered_json locked = nlohmann::ordered_json::array();
    for (const LockedObject& object : report.locked)
        locked.push_back({{"object", object.key}, {"until", object.until}});
    doc["locked"] = std::move(locked);
    doc["problems"] = report.problems;
    doc["ok"] = report.ok();
    return compactJson(doc) + "\n";
}

std::string pushMetricsText(const PushReport* report, const Instant& now) {
    std::string out;
    appendGauge(out, "velkaro_backup_push_success",
                "1 when the last push copied or found every archive and "
                "applied retention in the store, else 0.");
    // The null test has to come first, as it keeps ok() from being called without a report. A
    // missing report counts as a failed push, while the time of the run is still written from now.
    appendSample(out, "velkaro_backup_push_success", report != nullptr && report->ok() ? "1" : "0");
    appendGauge(out, "velkaro_backup_push_last_run_timestamp_seconds",
                "When the last push ended, in seconds since the epoch.");
    appendSample(out, "velkaro_backup_push_last_run_timestamp_seconds", std::to_string(now.seconds));
    appendGauge(out, "velkaro_backup_push_archives", "Archives of the last push, by outcome.");
    // Resigned has no series of its own and is counted under skipped: two skipped archives and one
    // resigned give skipped 3. The three samples therefore still add up to the number of archives
    // in the report, and an outcome that did not occur is written as 0.
    for (const PushOutcome outcome : {PushOutcome::pushed, PushOutcome::skipped, PushOutcome::failed}) {
        // A copy whose manifest was signed now was there already: the series stay as they were.
        const auto counted = [outcome](const PushedArchive& a) {
            return a.outcome == outcome ||
                   (outcome == PushOutcome::skipped && a.outcome == PushOutcome::resigned);
        };
        const auto n = report == nullptr ? 0 : std::ranges::count_if(report->archives, counted);
        appendSample(out,
                     "velkaro_backup_push_archives{outcome=\"" + std::string(outcomeName(outcome)) + "\"}",
                     std::to_string(n));
    }
    return out;
}

}  // namespace velkaro
