/*
 * Turns a finished push report, or a list of verdicts on remote archives, into text for people or
 * a single line of JSON. Everything is built as a string and returned, so printing is left to the
 * caller. The text form folds failure reasons and problems so that one result stays on one line,
 * while the JSON form passes them on unfolded and relies on JSON escaping.
 */
#include "ctl/remote_render.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ctl/render.h"
#include "sys/text.h"

namespace velkaro {
namespace {

std::string oneLine(std::string_view text) {
    return foldLines(text, " / ");
}

std::string_view outcomeName(PushOutcome outcome) {
    switch (outcome) {
        case PushOutcome::pushed: return "pushed";
        case PushOutcome::skipped: return "skipped";
        case PushOutcome::failed: return "failed";
    }
    // Reached only for a value outside the three enumerators, where falling off the end would be
    // undefined behaviour.
    return "failed";
}

}  // namespace

std::string renderPushText(const PushReport& report) {
    std::string out;
    for (const PushedArchive& a : report.archives) {
        switch (a.outcome) {
            case PushOutcome::pushed: {
                // One decimal is kept, so 12.34 prints as 12.3; snprintf cuts a longer number to
                // the buffer instead of overrunning it.
                char seconds[32];
                (void)std::snprintf(seconds, sizeof seconds, "%.1f", a.seconds);
                out +=
                    "pushed " + a.archive + " (" + std::to_string(a.bytes) + " bytes in " + seconds + " s)\n";
                break;
            }
            case PushOutcome::skipped: out += "skipped " + a.archive + ": already in the store\n"; break;
            case PushOutcome::failed: out += "FAIL " + a.archive + ": " + oneLine(a.reason) + "\n"; break;
        }
    }
    for (const std::string& object : report.deleted)
        out += "deleted " + object + "\n";
    for (const std::string& problem : report.problems)
        out += "FAIL retention: " + oneLine(problem) + "\n";
    return out;
}

std::string renderPushJson(const PushReport& report) {
    nlohmann::ordered_json archives = nlohmann::ordered_json::array();
    for (const PushedArchive& a : report.archives) {
        nlohmann::ordered_json row;
        row["archive"] = a.archive;
        row["outcome"] = outcomeName(a.outcome);
        row["bytes"] = a.bytes;
        row["seconds"] = a.seconds;
        // The key is absent, not empty, for pushed and skipped archives, so a reader must test for
        // it.
        if (a.outcome == PushOutcome::failed) row["reason"] = a.reason;
        archives.push_back(std::move(row));
    }
    nlohmann::ordered_json doc;
    doc["archives"] = std::move(archives);
    doc["deleted"] = report.deleted;
    doc["problems"] = report.problems;
    doc["ok"] = report.ok();
    return compactJson(doc) + "\n";
}

// An empty list passes, so the JSON for no verdicts says ok is true.
bool allPassed(const std::vector<RemoteVerdict>& verdicts) {
    return std::ranges::all_of(verdicts, [](const RemoteVerdict& v) { return v.problems.empty(); });
}

std::string renderRemoteVerdictsText(const std::vector<RemoteVerdict>& verdicts) {
    std::string out;
    for (const RemoteVerdict& v : verdicts) {
        // The whole line is folded after joining, so a line break in the name or in one problem
        // cannot split a verdict in two.
        out += v.problems.empty() ? oneLine("OK " + v.archive + " (" + std::to_string(v.bytes) + " bytes)")
                                  : oneLine("FAIL " + v.archive + ": " + joined(v.problems, "; "));
        out += "\n";
    }
    return out;
}

std::string renderRemoteVerdictsJson(const std::vector<RemoteVerdict>& verdicts) {
    nlohmann::ordered_json archives = nlohmann::ordered_json::array();
    // The four name and value pairs make one JSON object per verdict, and ordered_json keeps them
    // in this order.
    for (const RemoteVerdict& v : verdicts)
        archives.push_back({{"archive", v.archive},
                            {"bytes", v.bytes},
                            {"ok", v.problems.empty()},
                            {"problems", v.problems}});
    nlohmann::ordered_json doc;
    doc["archives"] = std::move(archives);
    doc["ok"] = allPassed(verdicts);
    return compactJson(doc) + "\n";
}

}  // namespace velkaro
