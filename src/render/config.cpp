/*
 * Renders the settings report, and the server report when there is one, either as aligned text
 * rows or as one JSON object. Both forms read the same structs and change nothing in them. Empty
 * strings and unset optionals stand for "no value" or "no problem": the text puts a word or a dash
 * in their place, the JSON a null. The verdict at the end comes from the error and blocker lists
 * alone, so a warning doesn't alter it.
 */
#include "render/config.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "render/text.h"
#include "sys/text.h"

namespace velkaro {
namespace {

using Json = nlohmann::ordered_json;

Json optionalText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

std::string yesNo(bool value) {
    return value ? "yes" : "no";
}

// Name, colon and padding fill 19 columns, so values line up: "mount" is followed by 13 spaces,
// "backup directory" by 2. The subtraction is unsigned, so a name may have at most 18 characters.
// The value goes through oneLine, which keeps a setting or server message from spilling into a
// second row.
void appendConfigRow(std::string& out, std::string_view name, const std::string& value) {
    out.append(name).append(":").append(std::string(std::max<std::size_t>(18 - name.size(), 1), ' '));
    out += oneLine(value) + "\n";
}

// "all 3 readable", "none", "2 of 3 readable; not: public.a, ..."
std::string readableText(const ReadableCount& c, std::string_view adjective) {
    // Tested before the unreadable count, which is zero here too and would give "all 0 readable".
    if (c.total == 0) return "none";
    if (c.unreadable == 0) return "all " + std::to_string(c.total) + " " + std::string(adjective);
    std::string text = std::to_string(c.total - c.unreadable) + " of " + std::to_string(c.total) + " " +
                       std::string(adjective) + "; not: " + joined(c.firstUnreadable, ", ");
    // The list may hold fewer names than the count: with 5 of 8 unreadable and 3 names listed, the
    // text is "3 of 8 readable; not: a, b, c, ...". The cast keeps the comparison between signed
    // values.
    if (c.unreadable > static_cast<std::int64_t>(c.firstUnreadable.size())) text += ", ...";
    return text;
}

std::string majorOrUnknown(const std::optional<int>& major) {
    return major ? majorText(*major) : std::string("unknown");
}

// A connection error replaces all the server rows with one. With neither an error nor a version
// there is no server row at all, but the directory row is written in every case, since the probe
// doesn't depend on the connection.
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
        // Zero unreadable gets its own words here, as readableText would answer "none" or "all N
        // readable", which says nothing about policies.
        appendConfigRow(out, "row security",
                        s.rowSecurity.unreadable == 0 ? std::string("no policy applies to the dump")
                                                      : readableText(s.rowSecurity, "readable"));
    }
    std::string probe;
    if (s.directoryWritable) {
        probe = s.directory + " is writable (a probe file was created and removed)";
        // A successful probe and a problem can occur together: the probed directory is named
        // first, then what is wrong with the backup directory itself.
        if (!s.directoryProblem.empty()) probe += "; the backup directory " + s.directoryProblem;
    } else {
        probe = "not writable: " + s.directoryProblem;
    }
    appendConfigRow(out, "directory probe", probe);
}

Json readableJson(const ReadableCount& c) {
    return {{"total", c.total}, {"unreadable", c.unreadable}, {"first_unreadable", c.firstUnreadable}};
}

// Unlike the text rows, every member is present even when the connection failed, so a program can
// rely on the keys. The counts are then whatever the report holds, and "connected" tells whether
// they mean anything.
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
    // Depends on the blockers alone; a failed connection or probe shows up here only if the report
    // lists it as one.
    j["passed"] = s.blockers.empty();
    return j;
}

}  // namespace

// A null server means that no connection was asked for, and its rows, blockers and verdict are all
// left out. The order is fixed: settings, server rows, errors, blockers, warnings, then one
// verdict line for the settings and one for the server.
std::string configText(const ConfigReport& r, const ServerReport* server) {
    std::string out;
    const auto row = [&out](std::string_view name, const std::string& value) {
        appendConfigRow(out, name, value);
    };
    // Three outcomes: no path gives "not found" with the problem, a path without a version gives
    // the path with the problem in brackets, and otherwise the version takes that place.
    const auto tool = [](const ToolReport& t) {
        if (!t.path) return "not found: " + t.problem;
        return *t.path + (t.version.empty() ? " (" + t.problem + ")" : " (" + t.version + ")");
    };
    row("mount", r.mount.empty() ? "-" : r.mount);
    row("backup directory", r.directory.empty() ? "-" : r.directory);
    row("below the mount", yesNo(r.belowMount));
    row("production", yesNo(r.production));
    row("allow local", yesNo(r.allowLocal));
    // An empty nfsCheck means that the check passes. Its result is shown even when the check does
    // not apply, so the row can read "does not apply; now: ..." followed by the error.
    row("NFS check", (r.nfsCheckApplies ? "applies; " : "does not apply; ") +
                         (r.nfsCheck.empty() ? std::string("the mount is NFS") : "now: " + r.nfsCheck));
    row("retention", r.retentionDays ? std::to_string(*r.retentionDays) + " days" : "invalid");
    row("database URL",
        r.databaseUrl ? *r.databaseUrl + (r.passwordSet ? " (password set)" : " (no password)") : "refused");
    row("pg_dump", tool(r.pgDump));
    row("pg_restore", tool(r.pgRestore));
    // Shown only when on, so that the report of a run without it reads as it always did.
    if (r.roles) {
        row("roles file", "kept (VELKARO_BACKUP_ROLES is 1)");
        // The tool report is optional apart from the roles setting, so the row above can stand
        // without this one.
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
    out += r.errors.empty() ? "a run would get past its settings\n" : "a run would fail on its settings\n";
    if (server != nullptr)
        out += server->blockers.empty() ? "a run would get past the server and the directory\n"
                                        : "a run would fail on the server or the directory\n";
    return out;
}

// The ordered JSON type keeps members in the order they are assigned here, so moving a line
// changes the output. A null marks a value that is missing, where the text form has words such as
// "invalid" or "refused".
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
    j["nfs_check"] = {{"applies", r.nfsCheckApplies},
                      {"passes", r.nfsCheck.empty()},
                      {"error", r.nfsCheck.empty() ? Json(nullptr) : Json(r.nfsCheck)}};
    j["retention_days"] = r.retentionDays ? Json(*r.retentionDays) : Json(nullptr);
    j["database_url"] = optionalText(r.databaseUrl);
    j["password_set"] = r.passwordSet;
    j["pg_dump"] = tool(r.pgDump);
    j["pg_restore"] = tool(r.pgRestore);
    // As in the text form, these members are absent rather than false or null when roles are off,
    // so a reader has to test for the key.
    if (r.roles) {
        j["roles_file"] = true;
        if (r.pgDumpall) j["pg_dumpall"] = tool(*r.pgDumpall);
    }
    j["errors"] = r.errors;
    j["warnings"] = r.warnings;
    j["would_run"] = r.errors.empty();
    if (server != nullptr) {
        j["connect"] = serverJson(*server);
        // Overwrites the value set above, now counting the blockers too. The key keeps its earlier
        // place, ahead of "connect".
        j["would_run"] = r.errors.empty() && server->blockers.empty();
    }
    return compactJson(j) + "\n";
}

}  // namespace velkaro
