/*
 * Turns finished reports (an inventory, archive checks, a plugin result, metrics, a configuration)
 * into the text that is printed: tables, one-line JSON documents, Prometheus series and
 * monitoring-plugin lines. Nothing here reads a disk or a server; each function works from the
 * structs it is given. Free text bound for line-based output passes through oneLine, so a stray
 * line break cannot split a row, while JSON goes through compactJson or appendQuoted. The two list
 * renderers write piecemeal into a TextSink and do not flush it, so the caller must call finish()
 * afterwards. The others return a complete string.
 */
#include "render/render.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "archives/bucket/tiers.h"
#include "store/manifest.h"
#include "sys/text.h"

namespace velkaro {
namespace {

using Json = nlohmann::ordered_json;

// `text` as a JSON string: as it stands when it holds only printable ASCII that needs no escape
// (every name and digest a run writes), else as the library quotes it.
void appendQuoted(std::string& out, std::string_view text) {
    // A byte of a multi-byte character fails this test whether char is signed (it is negative,
    // below 0x20) or unsigned (it is above 0x7e), so non-ASCII text always takes the library's
    // path.
    const bool plain =
        std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
        // compactJson also copes with bytes that are not valid UTF-8, which a file name may hold;
        // the fast path below never sees them.
        out += compactJson(Json(text));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// Only an absent value becomes null; a present but empty string stays "". Other fields in these
// reports are plain strings, where the callers test for empty themselves.
Json optionalText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// One line whatever a reason holds: line breaks become " / ", other control characters spaces.
std::string oneLine(std::string_view text) {
    // Callers add their own "\n" after this call, because a final line break passed in would be
    // folded like any other.
    return foldLines(text, " / ");
}

std::string ageOf(const Inventory& inv, const ArchiveRow& row) {
    if (!row.created) return "-";
    if (*row.created > inv.now) return "future";
    return formatDuration(saturatingNanosBetween(inv.now, *row.created) / 1'000'000'000);
}

// The detail behind a state, for the NOTE column. States that fall to the default have nothing to
// add to their own name and give an empty note, which the table then trims away.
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
    // Expiry is tested before the rules, so an expired row never lists any, whatever its bits say.
    if (row.expired) return "expires";
    std::string text;
    for (std::size_t r = 0; r < kKeepRules; ++r) {
        // keptBy is a bit set with one bit per KeepRule, so the loop index must run over exactly
        // the enumerators' values. A row with the bits of newest and weekly gives "newest,
        // weekly".
        if ((row.keptBy & ruleBit(static_cast<KeepRule>(r))) == 0) continue;
        if (!text.empty()) text += ", ";
        text += keepRuleName(static_cast<KeepRule>(r));
    }
    return text.empty() ? "-" : text;
}

// ", 7 daily, 4 weekly" for the store's tiers that keep any; "" for none or the directory.
std::string tiersText(const Inventory& inv) {
    // Each part starts with its own ", " because the result is appended directly after "days" in
    // the table's total line; an empty result then leaves no stray separator.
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
    // Null and an empty list mean different things to a reader: null says that retention did not
    // judge the copy, [] that it did and no rule keeps it. An expired row without bits therefore
    // has to reach the loop below.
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
    // The same flag decides whether renderListJson writes "kept_by" in each row, so the two keys
    // appear together or not at all. Unlike tiersText, tiers that keep 0 are listed too, which
    // gives the object the same keys each time.
    if (!inv.keepJudged) return {};
    Json keep = Json::object();
    for (std::size_t t = 0; t < kTiers; ++t)
        keep[std::string(keepRuleName(tierRule(static_cast<Tier>(t))))] = inv.keep[t];
    return ",\"keep\":" + compactJson(keep);
}

// The index into byState is the ArchiveState's numeric value. States without archives are left
// out: counts of 2 and 1 read like "2 ok, 1 size-mismatch", and an empty inventory reads "none".
std::string stateCounts(const InventorySummary& s) {
    std::string text;
    for (std::size_t i = 0; i < std::size(s.byState); ++i) {
        if (s.byState[i] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(s.byState[i]) + " " + std::string(stateName(static_cast<ArchiveState>(i)));
    }
    return text.empty() ? "none" : text;
}

void gauge(std::string& out, std::string_view name, std::string_view help) {
    appendGauge(out, name, help);
}

void sample(std::string& out, std::string_view name, std::int64_t value) {
    appendSample(out, name, std::to_string(value));
}

// `gone` is tested before the problems: an archive deleted while it was being verified is not a
// failure, even if problems were recorded before it vanished. verifyLine and verifyJson use the
// same precedence.
const char* resultWord(const ArchiveCheck& c) {
    if (c.gone) return "GONE";
    return c.problems.empty() ? "OK" : "FAIL";
}

// Seconds since the epoch of an `ok` row's created_at (which it always has); 0 for none.
std::int64_t createdSeconds(const ArchiveRow* row) {
    return row != nullptr && row->created ? row->created->seconds : 0;
}

// A switch, so that a new status or state cannot go without its word (-Wswitch).
std::string_view statusWord(PluginStatus status) {
    switch (status) {
        case PluginStatus::ok: return "OK";
        case PluginStatus::warning: return "WARNING";
        case PluginStatus::critical: return "CRITICAL";
        case PluginStatus::unknown: return "UNKNOWN";
    }
    // Reached only by a value outside the enumeration. Adding a default case to the switch instead
    // would silence the compiler's warning about a missing status.
    return "UNKNOWN";
}

// Label values of the exported series, kept apart from stateName's words for people. Dashboards
// and alerts match on them, so changing a word ends one series and starts another.
std::string_view metricLabel(ArchiveState state) {
    switch (state) {
        case ArchiveState::ok: return "ok";
        case ArchiveState::noManifest: return "no_manifest";
        case ArchiveState::badManifest: return "bad_manifest";
        case ArchiveState::sizeMismatch: return "size_mismatch";
        case ArchiveState::wrongEncryption: return "wrong_encryption";
        case ArchiveState::unsignedManifest: return "unsigned";
        case ArchiveState::badSignature: return "bad_signature";
    }
    return "ok";
}

std::string yesNo(bool value) {
    return value ? "yes" : "no";
}

void appendConfigRow(std::string& out, std::string_view name, const std::string& value) {
    // Pads name and colon to 19 characters so that the values line up: "mount" (5) gets 13 spaces,
    // "pg_dump" (7) gets 11.
    out.append(name).append(":").append(std::string(std::max<std::size_t>(18 - name.size(), 1), ' '));
    out += oneLine(value) + "\n";
}

// "all 3 readable", "none", "2 of 3 readable; not: public.a, ..."
std::string readableText(const ReadableCount& c, std::string_view adjective) {
    // An empty set is told apart from a fully readable one, since "all 0 readable" would mislead.
    // With 3 in total and 1 unreadable, the last form reads "2 of 3 readable; not: " and the name.
    if (c.total == 0) return "none";
    if (c.unreadable == 0) return "all " + std::to_string(c.total) + " " + std::string(adjective);
    std::string text = std::to_string(c.total - c.unreadable) + " of " + std::to_string(c.total) + " " +
                       std::string(adjective) + "; not: " + joined(c.firstUnreadable, ", ");
    // firstUnreadable may hold just the first few names. With 12 unreadable and 10 names listed,
    // the ", ..." shows that the list goes on.
    if (c.unreadable > static_cast<std::int64_t>(c.firstUnreadable.size())) text += ", ...";
    return text;
}

std::string majorOrUnknown(const std::optional<int>& major) {
    return major ? majorText(*major) : std::string("unknown");
}

// Adds what the probe of the server and the directory found. A connection error replaces all the
// server rows with one; with neither an error nor a version there are none. The directory row is
// written in all three cases, as it does not depend on the server.
void appendServerRows(std::string& out, const ServerReport& s) {
    if (!s.connectError.empty()) {
        appendConfigRow(out, "server", "not connected: " + s.connectError);
    } else if (!s.serverVersion.empty()) {
        appendConfigRow(out, "server", "PostgreSQL " + s.serverVersion + ", as role " + s.role);
        appendConfigRow(
            out, "major versions",
            "server " + majorOrUnknown(s.serverMajor) + ", pg_dump " + majorOrUnknown(s.pgDumpMajor));
        appendConfigRow(out, "schemas", readableText(s.schemas, "usable"));
        appendConfigRow(out, "tables", readableText(s.tables, "readable"));
        appendConfigRow(out, "sequences", readableText(s.sequences, "readable"));
        appendConfigRow(out, "large objects", readableText(s.largeObjects, "readable"));
        // Here zero unreadable tables is the normal case and gets its own wording, whatever the
        // total is; readableText would say "none" or "all N readable", which tells little about
        // policies.
        appendConfigRow(out, "row security",
                        s.rowSecurity.unreadable == 0 ? std::string("no policy applies to the dump")
                                                      : readableText(s.rowSecurity, "readable"));
    }
    std::string probe;
    // A writable result can still carry a directoryProblem. It is then phrased to follow "the
    // backup directory", while s.directory names the place where the probe file was written.
    if (s.directoryWritable) {
        probe = s.directory + " is writable (a probe file was created and removed)";
        if (!s.directoryProblem.empty()) probe += "; the backup directory " + s.directoryProblem;
    } else {
        probe = "not writable: " + s.directoryProblem;
    }
    appendConfigRow(out, "directory probe", probe);
}

// The library turns a braced list of pairs that each start with a string into an object, so these
// become keys and not nested arrays.
Json readableJson(const ReadableCount& c) {
    return {{"total", c.total}, {"unreadable", c.unreadable}, {"first_unreadable", c.firstUnreadable}};
}

// Every key is written in every case, with null for text that is empty, so a consumer need not
// test for missing keys; the text report drops rows instead. "passed" follows from the blockers
// alone, the same list that configJson folds into would_run.
Json serverJson(const ServerReport& s) {
    Json j;
    j["connected"] = s.connectError.empty();
    j["connect_error"] = s.connectError.empty() ? Json(nullptr) : Json(s.connectError);
    j["server_version"] = s.serverVersion.empty() ? Json(nullptr) : Json(s.serverVersion);
    j["server_major"] = s.serverMajor ? Json(majorText(*s.serverMajor)) : Json(nullptr);
    j["pg_dump_major"] = s.pgDumpMajor ? Json(majorText(*s.pgDumpMajor)) : Json(nullptr);
    j["role"] = s.role.empty() ? Json(nullptr) : Json(s.role);
    j["schemas"] = readableJson(s.schemas);
    j["tables"] = readableJson(s.tables);
    j["sequences"] = readableJson(s.sequences);
    j["large_objects"] = readableJson(s.largeObjects);
    j["row_security"] = readableJson(s.rowSecurity);
    j["directory"] = {{"probed", s.directory.empty() ? Json(nullptr) : Json(s.directory)},
                      {"writable", s.directoryWritable},
                      {"problem", s.directoryProblem.empty() ? Json(nullptr) : Json(s.directoryProblem)}};
    j["blockers"] = s.blockers;
    j["passed"] = s.blockers.empty();
    return j;
}

}  // namespace

std::string compactJson(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes the HELP and TYPE lines of one metric family. The help text goes in unescaped, so it must
// be a single line. The family's samples have to follow directly, as the exposition format keeps a
// family's lines together.
void appendGauge(std::string& out, std::string_view name, std::string_view help) {
    out += "# HELP ";
    out.append(name).append(" ").append(help).append("\n# TYPE ").append(name).append(" gauge\n");
}

void appendSample(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(" ").append(value).append("\n");
}

// Escapes a label value as the Prometheus text format requires: backslash, double quote and line
// break, nothing else. For example a"b becomes a\"b.
std::string labelValue(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        // The line break is replaced, not prefixed, so the loop must skip the append below or a
        // raw break would end the sample line.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Adds the instance label to every sample of a finished exposition text, line by line; an empty
// instance returns the text unchanged. With L for the label's name and db1 as the instance,
// a{state="ok"} 3 becomes a{state="ok",L="db1"} 3, and a 3 becomes a{L="db1"} 3.
std::string withInstanceLabel(std::string_view text, std::string_view instance) {
    if (instance.empty()) return std::string(text);
    const std::string label = std::string(kInstanceLabel) + "=\"" + labelValue(instance) + "\"";
    std::string out;
    // Room for about an eighth more, which only saves reallocations; a longer result still fits,
    // as the string grows.
    out.reserve(text.size() + text.size() / 8);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Moves past the line before it is handled. `line` stays valid because both are views into
        // the caller's text.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.starts_with('#')) {
            // Empty lines and the HELP and TYPE lines carry no labels and are copied as they are.
            out.append(line);
        } else if (const std::size_t close = line.find('}');
                   close != std::string_view::npos && close < line.find(' ')) {
            // Our own labels' values hold no '}' and no space, so the first '}' closes them.
            out.append(line.substr(0, close)).append(line[close - 1] == '{' ? "" : ",").append(label);
            out.append(line.substr(close));
        } else {
            // A sample without labels: everything up to the first space is the metric's name.
            // Without a space the whole line counts as the name and nothing follows the new
            // braces.
            const std::size_t name = line.find(' ');
            out.append(line.substr(0, name)).append("{").append(label).append("}");
            if (name != std::string_view::npos) out.append(line.substr(name));
        }
        // A break is written only where the input had one, so a last line without a break stays
        // without it.
        if (end != std::string_view::npos) out += '\n';
    }
    return out;
}

// Collects pieces and hands them to `drain` once at least 64 KiB are held, so a long list never
// sits in memory whole. The test comes after the append, so a chunk can be larger: 65,500 bytes
// held plus a piece of 100 drains 65,600. `drain` must be done with the text when it returns, as
// it is cleared next. Without a `drain` everything stays in `text`.
void TextSink::add(std::string_view piece) {
    text += piece;
    if (text.size() >= 65536 && drain) {
        drain(text);
        text.clear();
    }
}

// Hands over what is left below the 64 KiB mark; skipping this call loses the end of the output.
// Without a `drain`, `text` is left alone because it is the result. A second call finds it empty
// and drains nothing.
void TextSink::finish() {
    if (drain && !text.empty()) drain(text);
    if (drain) text.clear();
}

// Bytes in the largest binary unit that keeps the value at 1 or more, with one decimal: 1536 gives
// "1.5 KiB", 1023 gives "1023 B". The unit is chosen before rounding, so 1,048,575 bytes prints as
// "1024.0 KiB". Beyond TiB the number just grows.
std::string formatBytes(std::int64_t bytes) {
    constexpr std::array<const char*, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < kUnits.size()) {
        value /= 1024;
        ++unit;
    }
    std::array<char, 32> text{};
    (void)std::snprintf(text.data(), text.size(), "%.1f %s", value, kUnits[unit]);
    return text.data();
}

// Goes over the rows twice: first to find the widths of the columns that vary, then to write each
// row. Leftovers, manifests without an archive and the total follow. The rows go to the sink one
// at a time, so only the widths need the whole inventory beforehand.
void renderListTable(const Inventory& inv, TextSink& out) {
    // The store's rows say what keeps them, in a column before the note; the directory's do not.
    const bool kept = inv.keepJudged;
    // There are always eight cells, but without KEPT BY only seven are printed; the seventh is
    // then the note, and the eighth is ignored.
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
            // The last column gets no padding, which is also why `width` needs just seven entries:
            // index 7 is never read. std::min keeps the unsigned subtraction from wrapping when a
            // cell is wider than its column, so such a cell pushes its row out and loses no text.
            const std::size_t pad = i + 1 < columns ? width[i] - std::min(width[i], cells[i].size()) : 0;
            if (right) text.append(pad, ' ');
            text += cells[i];
            if (!right && i + 1 < columns) text.append(pad, ' ');
            if (i + 1 < columns) text += "  ";
        }
        // An empty note leaves the padding and separator of the columns before it at the end of
        // the line.
        while (text.ends_with(' '))
            text.pop_back();
        out.add(oneLine(text));
        out.add("\n");
    };
    line(heads);
    for (const ArchiveRow& row : inv.archives) {
        const std::string created = row.created ? formatCreatedAt(*row.created) : "-";
        const std::string note = noteOf(row);
        // Without retention rules the seventh cell takes the note, to match the NOTE heading in
        // that position.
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
    // retentionDays is empty when the setting is invalid. The line then says that nothing is
    // marked, because "0 expired" would look like a judgement. Otherwise it reads like "1 expired
    // at the next run (retention 30 days, 7 daily, 4 weekly)".
    total += inv.retentionDays ? ", " + std::to_string(s.expired) + " expired at the next run (retention " +
                                     std::to_string(*inv.retentionDays) + " days" + tiersText(inv) + ")"
                               : ", nothing marked expired (retention setting invalid)";
    if (!inv.leftovers.empty()) total += ", " + std::to_string(inv.leftovers.size()) + " leftover";
    if (!inv.orphanManifests.empty())
        total += ", " + std::to_string(inv.orphanManifests.size()) + " manifest without archive";
    out.add(total + "\n");
}

// Writes the document in three parts: the head up to the opening bracket, one object per archive,
// then the tail that closes the array. Since the punctuation is written by hand, a new key must
// bring its own comma and quotes.
void renderListJson(const Inventory& inv, TextSink& out) {
    out.add(
        "{\"directory\":" + compactJson(inv.directory) + ",\"now\":" + compactJson(formatCreatedAt(inv.now)) +
        ",\"retention_days\":" + compactJson(inv.retentionDays ? Json(*inv.retentionDays) : Json(nullptr)) +
        keepJson(inv) + ",\"archives\":[");
    // Each row is written as text, its free text quoted by appendQuoted; the rest is ours and needs
    // no escaping. A library object per row cost half as much again as the reading of the directory.
    std::string text;
    for (const ArchiveRow& row : inv.archives) {
        // The first row is recognised by its address, as the vector's first element, and is the
        // one without a leading comma. assign() reuses the buffer's capacity from row to row.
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
        // Both strings start with the quote that closes the state's value opened above, so the
        // three appends must stay together and in this order.
        text += row.expired ? R"(","expired":true)" : R"(","expired":false)";
        if (inv.keepJudged) appendKeptBy(text, row);
        text += '}';
        out.add(text);
    }
    // These are names found beside the archives, so the library quotes them; both keys are present
    // even when the lists are empty.
    out.add("],\"leftovers\":" + compactJson(Json(inv.leftovers)) +
            ",\"orphan_manifests\":" + compactJson(Json(inv.orphanManifests)) + "}\n");
}

// One result line per archive, in the words resultWord uses for the JSON. The line break is added
// after folding, which would otherwise turn it into " / ".
std::string verifyLine(const ArchiveCheck& check) {
    if (check.gone) return oneLine("GONE " + check.name + ": deleted while it was verified") + "\n";
    if (check.problems.empty())
        return oneLine("OK " + check.name + " (" + std::to_string(check.bytes) + " bytes)") + "\n";
    return oneLine("FAIL " + check.name + ": " + joined(check.problems, "; ")) + "\n";
}

std::string verifyJson(const std::string& where, const std::vector<ArchiveCheck>& checks) {
    Json j;
    j["directory"] = where;
    j["archives"] = Json::array();
    // A deleted archive does not spoil the result, and an empty list of checks passes.
    bool allPassed = true;
    for (const ArchiveCheck& c : checks) {
        Json a;
        a["archive"] = c.name;
        a["result"] = resultWord(c);
        a["bytes"] = c.bytes;
        a["problems"] = c.problems;
        j["archives"].push_back(std::move(a));
        allPassed = allPassed && (c.gone || c.problems.empty());
    }
    j["passed"] = allPassed;
    return compactJson(j) + "\n";
}

std::string progressLine(const VerifyProgress& p) {
    const std::string line = "verify: " + std::to_string(p.archivesDone) + "/" + std::to_string(p.archives) +
                             " archives, " + formatBytes(p.bytesDone) + " of " + formatBytes(p.bytes) + ", ";
    // Nothing is being read: a rate would only fall while pg_restore works on what has been read.
    if (p.reading == 0 && p.waiting > 0)
        return line + (p.depth == CheckDepth::deep ? "waiting for pg_restore to read every data block"
                                                   : "waiting for pg_restore --list");
    // The average since the start, not the current speed: 3,145,728 bytes in 2 s gives "1.5
    // MiB/s". The test avoids a division by zero on the first report.
    const double rate = p.seconds > 0 ? static_cast<double>(p.bytesDone) / p.seconds : 0;
    return line + formatBytes(static_cast<std::int64_t>(rate)) + "/s";
}

std::string restoreProgressLine(std::string_view command, const RestoreProgress& p, int columns) {
    std::string line = std::string(command) + ": " + std::string(p.phase) + ", " +
                       formatDuration(static_cast<std::int64_t>(p.seconds));
    if (!p.latest.empty()) line += ": " + oneLine(p.latest);
    // One column is left free, because filling the last one can make a terminal wrap, and the next
    // update would then no longer overwrite the whole line. A width of zero or less still leaves
    // room for one character.
    const std::size_t room = static_cast<std::size_t>(std::max(columns - 1, 1));
    // Counted in characters, as a terminal shows them; a wide one would only cut it shorter.
    std::size_t characters = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
        // In UTF-8 every byte after a character's first has the form 10xxxxxx, so only first bytes
        // are counted and the cut lands before a whole character. With 5 columns, room is 4, and
        // "aébcd" is cut to "aébc", which is 5 bytes.
        if ((static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) continue;  // inside a character
        if (++characters > room) {
            line.resize(at);
            break;
        }
    }
    return line;
}

// The status line in the monitoring-plugin format: service, status word, text, then the
// performance data after '|'. Problems come before the summary so that they survive where a
// display shortens the line.
std::string pluginLine(const CheckReport& r, std::string_view service) {
    std::string text = r.problems.empty() ? r.summary : joined(r.problems, "; ") + "; " + r.summary;
    if (!r.options.instance.empty()) text = r.options.instance + ": " + text;
    // This has to happen before the line is put together, since the separator added below is a
    // real '|'.
    std::ranges::replace(text, '|', '/');  // a '|' would start the performance data
    std::string line =
        std::string(service) + " " + std::string(statusWord(r.status)) + " - " + oneLine(text) + " | ";
    // Without an age the whole entry is left out, because a 0 would read as a brand-new archive.
    // The fields are value, warning and critical threshold.
    if (r.newestAge)
        line += "newest_age=" + std::to_string(*r.newestAge) + "s;" + std::to_string(r.options.warningAge) +
                ";" + std::to_string(r.options.criticalAge) + " ";
    // A threshold written "N:" alerts when the value falls below N. With 5 ok archives and a
    // minimum of 2 this gives "archives=5;2:;1:", a warning below 2 and critical below 1.
    line += "archives=" + std::to_string(r.okArchives) + ";" + std::to_string(r.options.minArchives) +
            ":;1: bytes=" + std::to_string(r.bytes) + "B\n";
    return line;
}

// For a check that ended without a report: there are no numbers, so no performance data follows. A
// '|' in the reason still has to go, or the rest of it would be read as such data.
std::string pluginUnknown(std::string_view reason, std::string_view service, std::string_view instance) {
    std::string text =
        instance.empty() ? oneLine(reason) : oneLine(std::string(instance) + ": " + std::string(reason));
    std::ranges::replace(text, '|', '/');
    return std::string(service) + " UNKNOWN - " + text + "\n";
}

// Writes the same families for the directory and the store under different prefixes, so both can
// be scraped side by side without mixing. Only `local` decides the prefix, the help texts and
// which extra families appear.
std::string prometheusText(const MetricsReport& m, MetricsScope scope) {
    const Inventory& inv = m.inventory;
    const InventorySummary s = summarize(inv);
    const bool local = scope == MetricsScope::local;
    const std::string p = local ? "velkaro_backup_" : "velkaro_backup_remote_";
    const auto help = [local](std::string_view directory, std::string_view store) {
        return local ? directory : store;
    };
    std::string out;
    // One header, then a sample for each state, including those at 0: a series that vanished when
    // its count fell to 0 would be hard to alert on.
    gauge(out, p + "archives",
          help("Archive files in the backup directory, by the state of their manifest.",
               "Archive objects in the remote store, by the state of their manifest."));
    // A directory never holds the store's own states: its series stay as they were.
    for (std::size_t i = 0; i < (local ? kLocalArchiveStates : std::size(s.byState)); ++i)
        sample(out, p + "archives{state=\"" + std::string(metricLabel(static_cast<ArchiveState>(i))) + "\"}",
               static_cast<std::int64_t>(s.byState[i]));
    gauge(
        out, p + "newest_created_timestamp_seconds",
        help("Manifest created_at of the newest ok archive, in seconds since the epoch; 0 when none is ok.",
             "Manifest created_at of the newest ok archive in the remote store, in seconds since the epoch; "
             "0 when none is ok."));
    // With no ok archive the 0 makes any age computed from it huge, so an alert on age fires as it
    // would for a very old archive.
    sample(out, p + "newest_created_timestamp_seconds", createdSeconds(s.newestOk));
    gauge(out, p + "newest_bytes",
          help("Size of the newest ok archive in bytes; 0 when none is ok.",
               "Size of the newest ok archive in the remote store in bytes (before encryption); 0 when none "
               "is ok."));
    sample(out, p + "newest_bytes", s.newestOk ? s.newestOk->bytes : 0);
    gauge(
        out, p + "oldest_created_timestamp_seconds",
        help("Manifest created_at of the oldest ok archive, in seconds since the epoch; 0 when none is ok.",
             "Manifest created_at of the oldest ok archive in the remote store, in seconds since the epoch; "
             "0 when none is ok."));
    sample(out, p + "oldest_created_timestamp_seconds", createdSeconds(s.oldestOk));
    gauge(out, p + "bytes",
          help("Sizes of all archive files in the backup directory, in bytes.",
               "Sizes of all archive objects in the remote store, in bytes."));
    sample(out, p + "bytes", s.bytes);
    gauge(out, p + "expired_archives",
          help("Archives that the next velkaro-backup run deletes.",
               "Archives that the next push deletes from the remote store."));
    sample(out, p + "expired_archives", static_cast<std::int64_t>(s.expired));
    if (!local) {  // the directory keeps by days alone
        gauge(out, p + "kept_archives",
              "Archives in the remote store that each retention rule keeps (newest, days, or a tier); a copy "
              "kept by several rules counts under each.");
        // Starts at zero for each rule, so a rule that keeps nothing is still exported. A copy
        // kept by newest and weekly adds 1 to both, so the samples can add up to more than the
        // number of archives.
        std::array<std::int64_t, kKeepRules> kept{};
        for (const ArchiveRow& row : inv.archives) {
            for (std::size_t r = 0; r < kKeepRules; ++r)
                kept[r] += (row.keptBy & ruleBit(static_cast<KeepRule>(r))) != 0 ? 1 : 0;
        }
        for (std::size_t r = 0; r < kKeepRules; ++r)
            sample(out,
                   p + "kept_archives{rule=\"" + std::string(keepRuleName(static_cast<KeepRule>(r))) + "\"}",
                   kept[r]);
    }
    if (local) {  // a store has no half-written files: an upload is complete or invisible
        gauge(out, p + "leftover_files", "Files left by killed runs (*.partial, *.json.tmp).");
        sample(out, p + "leftover_files", static_cast<std::int64_t>(inv.leftovers.size()));
    }
    gauge(out, p + "orphan_manifests",
          help("Manifests without an archive beside them.",
               "Manifests in the remote store without their object."));
    sample(out, p + "orphan_manifests", static_cast<std::int64_t>(inv.orphanManifests.size()));
    // An unset value means there is no verification result. The family is then left out, since a 0
    // would report a failed check.
    if (m.newestVerified) {
        gauge(
            out, p + "newest_verified",
            help(
                "1 when the newest ok archive passed verification (size, SHA-256, pg_restore --list), else "
                "0.",
                "1 when the newest ok archive object in the remote store reads back with its manifest's size "
                "and SHA-256, else 0."));
        sample(out, p + "newest_verified", *m.newestVerified ? 1 : 0);
    }
    return out;
}

// The report for people: settings, tools, the server if one was probed, then errors, warnings and
// the verdicts. `server` is null when no probe was made, and then nothing about it is said, not
// even in the verdicts.
std::string configText(const ConfigReport& r, const ServerReport* server) {
    std::string out;
    const auto row = [&out](std::string_view name, const std::string& value) {
        appendConfigRow(out, name, value);
    };
    // `problem` explains whichever part is missing: the path when the tool was not found, or the
    // version when it was found but gave none.
    const auto tool = [](const ToolReport& t) {
        if (!t.path) return "not found: " + t.problem;
        return *t.path + (t.version.empty() ? " (" + t.problem + ")" : " (" + t.version + ")");
    };
    row("mount", r.mount.empty() ? "-" : r.mount);
    row("backup directory", r.directory.empty() ? "-" : r.directory);
    row("below the mount", yesNo(r.belowMount));
    row("production", yesNo(r.production));
    row("allow local", yesNo(r.allowLocal));
    // Whether the check applies and what it found are separate: an empty nfsCheck means that it
    // passes, and its result is shown even where it does not apply.
    row("NFS check", (r.nfsCheckApplies ? "applies; " : "does not apply; ") +
                         (r.nfsCheck.empty() ? std::string("the mount is NFS") : "now: " + r.nfsCheck));
    row("retention", r.retentionDays ? std::to_string(*r.retentionDays) + " days" : "invalid");
    // The URL is printed as the report holds it; passwordSet adds whether there is a password, not
    // what it is.
    row("database URL",
        r.databaseUrl ? *r.databaseUrl + (r.passwordSet ? " (password set)" : " (no password)") : "refused");
    row("pg_dump", tool(r.pgDump));
    row("pg_restore", tool(r.pgRestore));
    // Shown only when on, so that the report of a run without it reads as it always did.
    if (r.roles) {
        row("roles file", "kept (VELKARO_BACKUP_ROLES is 1)");
        if (r.pgDumpall) row("pg_dumpall", tool(*r.pgDumpall));
    }
    if (server != nullptr) appendServerRows(out, *server);
    for (const std::string& e : r.errors)
        out += "error: " + oneLine(e) + "\n";
    if (server != nullptr) {
        for (const std::string& b : server->blockers)
            out += "error: " + oneLine(b) + "\n";
    }
    for (const std::string& w : r.warnings)
        out += oneLine(w) + "\n";
    // Errors alone decide this verdict; warnings are printed above but do not change it. The
    // server's blockers have a verdict of their own, so a reader can see which half would stop a
    // run.
    out += r.errors.empty() ? "a run would get past its settings\n" : "a run would fail on its settings\n";
    if (server != nullptr)
        out += server->blockers.empty() ? "a run would get past the server and the directory\n"
                                        : "a run would fail on the server or the directory\n";
    return out;
}

// The same facts as configText for programs: settings that are missing become null, while the keys
// about roles and the server appear only when they apply.
std::string configJson(const ConfigReport& r, const ServerReport* server) {
    const auto tool = [](const ToolReport& t) {
        Json j;
        j["path"] = optionalText(t.path);
        j["version"] = t.version.empty() ? Json(nullptr) : Json(t.version);
        j["problem"] = t.problem.empty() ? Json(nullptr) : Json(t.problem);
        return j;
    };
    Json j;
    j["mount"] = r.mount.empty() ? Json(nullptr) : Json(r.mount);
    j["directory"] = r.directory.empty() ? Json(nullptr) : Json(r.directory);
    j["below_mount"] = r.belowMount;
    j["production"] = r.production;
    j["allow_local"] = r.allowLocal;
    // "passes" reflects the check itself, even when "applies" is false, so a consumer has to read
    // the two together.
    j["nfs_check"] = {{"applies", r.nfsCheckApplies},
                      {"passes", r.nfsCheck.empty()},
                      {"error", r.nfsCheck.empty() ? Json(nullptr) : Json(r.nfsCheck)}};
    j["retention_days"] = r.retentionDays ? Json(*r.retentionDays) : Json(nullptr);
    j["database_url"] = optionalText(r.databaseUrl);
    j["password_set"] = r.passwordSet;
    j["pg_dump"] = tool(r.pgDump);
    j["pg_restore"] = tool(r.pgRestore);
    if (r.roles) {
        j["roles_file"] = true;
        if (r.pgDumpall) j["pg_dumpall"] = tool(*r.pgDumpall);
    }
    j["errors"] = r.errors;
    j["warnings"] = r.warnings;
    j["would_run"] = r.errors.empty();
    if (server != nullptr) {
        j["connect"] = serverJson(*server);
        // Replaces the value set above. The ordered object keeps a key where it was first added,
        // so would_run still stands before "connect" and is true only when both lists are empty.
        j["would_run"] = r.errors.empty() && server->blockers.empty();
    }
    return compactJson(j) + "\n";
}

}  // namespace velkaro
