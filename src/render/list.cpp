#include "render/list.h"

#include <algorithm>
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "archives/bucket/tiers.h"
#include "ctl/check.h"
#include "store/manifest.h"
#include "sys/clock.h"
#include "sys/text.h"

namespace velkaro {
namespace {

using Json = nlohmann::ordered_json;

// `text` as a JSON string: as it stands when it holds only printable ASCII that needs no escape
// (every name and digest a run writes), else as the library quotes it.
void appendQuoted(std::string& out, std::string_view text) {
    const bool plain =
        std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
        out += compactJson(Json(text));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

std::string ageOf(const Inventory& inv, const ArchiveRow& row) {
    if (!row.created) return "-";
    if (*row.created > inv.now) return "future";
    return formatDuration(saturatingNanosBetween(inv.now, *row.created) / 1'000'000'000);
}

std::string noteOf(const ArchiveRow& row) {
    switch (row.state) {
        case ArchiveState::badManifest: return "manifest " + row.problem;
        case ArchiveState::sizeMismatch:
            return "manifest says " + std::to_string(row.manifestBytes) + " bytes";
        case ArchiveState::wrongEncryption:
        case ArchiveState::unsignedManifest:
        case ArchiveState::badSignature: return row.problem;
        default: return {};
    }
}

// What keeps a store's copy: its rules in KeepRule order ("newest, days, weekly"), "expires", or
// "-" for a copy that retention does not judge (not ok) and never deletes.
std::string keptByText(const ArchiveRow& row) {
    if (row.expired) return "expires";
    std::string text;
    for (std::size_t r = 0; r < kKeepRules; ++r) {
        if ((row.keptBy & ruleBit(static_cast<KeepRule>(r))) == 0) continue;
        if (!text.empty()) text += ", ";
        text += keepRuleName(static_cast<KeepRule>(r));
    }
    return text.empty() ? "-" : text;
}

// ", 7 daily, 4 weekly" for the store's tiers that keep any; "" for none or the directory.
std::string tiersText(const Inventory& inv) {
    std::string text;
    for (std::size_t t = 0; t < kTiers; ++t) {
        if (inv.keep[t] > 0)
            text += ", " + std::to_string(inv.keep[t]) + " " +
                    std::string(keepRuleName(tierRule(static_cast<Tier>(t))));
    }
    return text;
}

// The store's "kept_by": the rules' names (empty when it expires), null for a copy not judged.
void appendKeptBy(std::string& text, const ArchiveRow& row) {
    text += ",\"kept_by\":";
    if (!row.expired && row.keptBy == 0) {
        text += "null";
        return;
    }
    text += '[';
    bool first = true;
    for (std::size_t r = 0; r < kKeepRules; ++r) {
        if ((row.keptBy & ruleBit(static_cast<KeepRule>(r))) == 0) continue;
        text += first ? "\"" : ",\"";
        text += keepRuleName(static_cast<KeepRule>(r));
        text += '"';
        first = false;
    }
    text += ']';
}

// The store's ",\"keep\":{\"daily\":N,...}" after its retention days; "" for the directory.
std::string keepJson(const Inventory& inv) {
    if (!inv.keepJudged) return {};
    Json keep = Json::object();
    for (std::size_t t = 0; t < kTiers; ++t)
        keep[std::string(keepRuleName(tierRule(static_cast<Tier>(t))))] = inv.keep[t];
    return ",\"keep\":" + compactJson(keep);
}

std::string stateCounts(const InventorySummary& s) {
    std::string text;
    for (std::size_t i = 0; i < std::size(s.byState); ++i) {
        if (s.byState[i] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(s.byState[i]) + " " + std::string(stateName(static_cast<ArchiveState>(i)));
    }
    return text.empty() ? "none" : text;
}

}  // namespace

void renderListTable(const Inventory& inv, TextSink& out) {
    // The store's rows say what keeps them, in a column before the note; the directory's do not.
    const bool kept = inv.keepJudged;
    const std::array<std::string_view, 8> heads = {
        "ARCHIVE", "CREATED", "SIZE", "AGE", "STATE", "EXPIRED", kept ? "KEPT BY" : "NOTE", "NOTE"};
    const std::size_t columns = kept ? 8 : 7;
    // Only the names vary much in width; the other columns are as wide as their longest form
    // ("2026-12-15T07:14:56Z", "1023.9 MiB", "365d23h", "size-mismatch"), so each row is formatted once.
    std::array<std::size_t, 7> width = {heads[0].size(), 20, 10, 7, 13, heads[5].size(), heads[6].size()};
    for (const ArchiveRow& row : inv.archives) {
        width[0] = std::max(width[0], row.name.size());
        if (kept) width[6] = std::max(width[6], keptByText(row).size());
    }
    std::string text;
    const auto line = [&](const std::array<std::string_view, 8>& cells) {
        text.clear();
        for (std::size_t i = 0; i < columns; ++i) {
            const bool right = i == 2 || i == 3;  // numbers line up on the right
            const std::size_t pad = i + 1 < columns ? width[i] - std::min(width[i], cells[i].size()) : 0;
            if (right) text.append(pad, ' ');
            text += cells[i];
            if (!right && i + 1 < columns) text.append(pad, ' ');
            if (i + 1 < columns) text += "  ";
        }
        while (text.ends_with(' '))
            text.pop_back();
        out.add(oneLine(text));
        out.add("\n");
    };
    line(heads);
    for (const ArchiveRow& row : inv.archives) {
        const std::string created = row.created ? formatCreatedAt(*row.created) : "-";
        const std::string note = noteOf(row);
        const std::string keptBy = kept ? keptByText(row) : note;
        line({row.name, created, formatBytes(row.bytes), ageOf(inv, row), stateName(row.state),
              row.expired ? "yes" : "no", keptBy, note});
    }
    for (const std::string& name : inv.leftovers)
        out.add(oneLine("leftover of a killed run: " + name) + "\n");
    for (const std::string& name : inv.orphanManifests)
        out.add(oneLine("manifest without an archive: " + name) + "\n");
    const InventorySummary s = summarize(inv);
    std::string total = "total: " + counted(s.archives, "archive", "archives") + ", " + formatBytes(s.bytes) +
                        " (" + stateCounts(s) + ")";
    total += inv.retentionDays ? ", " + std::to_string(s.expired) + " expired at the next run (retention " +
                                     std::to_string(*inv.retentionDays) + " days" + tiersText(inv) + ")"
                               : ", nothing marked expired (retention setting invalid)";
    if (!inv.leftovers.empty()) total += ", " + std::to_string(inv.leftovers.size()) + " leftover";
    if (!inv.orphanManifests.empty())
        total += ", " + std::to_string(inv.orphanManifests.size()) + " manifest without archive";
    out.add(total + "\n");
}

void renderListJson(const Inventory& inv, TextSink& out) {
    out.add(
        "{\"directory\":" + compactJson(inv.directory) + ",\"now\":" + compactJson(formatCreatedAt(inv.now)) +
        ",\"retention_days\":" + compactJson(inv.retentionDays ? Json(*inv.retentionDays) : Json(nullptr)) +
        keepJson(inv) + ",\"archives\":[");
    // Each row is written as text, its free text quoted by appendQuoted; the rest is ours and needs
    // no escaping. A library object per row cost half as much again as the reading of the directory.
    std::string text;
    for (const ArchiveRow& row : inv.archives) {
        text.assign(&row == inv.archives.data() ? "{\"archive\":" : ",{\"archive\":");
        appendQuoted(text, row.name);
        text += ",\"created_at\":";
        text += row.created ? "\"" + formatCreatedAt(*row.created) + "\"" : "null";
        text += ",\"bytes\":" + std::to_string(row.bytes) + ",\"manifest_bytes\":";
        text += row.created ? std::to_string(row.manifestBytes) : "null";  // a usable manifest dates it
        text += ",\"sha256\":";
        if (row.sha256) {
            appendQuoted(text, *row.sha256);
        } else {
            text += "null";
        }
        text += R"(,"state":")";
        text += stateName(row.state);
        text += row.expired ? R"(","expired":true)" : R"(","expired":false)";
        if (inv.keepJudged) appendKeptBy(text, row);
        text += '}';
        out.add(text);
    }
    out.add("],\"leftovers\":" + compactJson(Json(inv.leftovers)) +
            ",\"orphan_manifests\":" + compactJson(Json(inv.orphanManifests)) + "}\n");
}

}  // namespace velkaro
