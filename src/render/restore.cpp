/*
 * Turns the outcome of a restore, whole or of chosen relations, into a sentence for people or a
 * JSON object, and returns it as a string for the caller to write. The functions keep no state and
 * work only from the result passed in. Both sentence forms can end with the created roles' line,
 * while the JSON forms carry those roles as an array. The JSON is built in an ordered object, so
 * keys come out in the order they are assigned here.
 */
#include "render/restore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "render/text.h"
#include "restore/toc_select.h"
#include "sys/text.h"

namespace velkaro {

// Empty for no roles, so that callers can append the result without testing for it.
std::string createdRolesLine(const std::vector<std::string>& created) {
    if (created.empty()) return {};
    return "created " + counted(created.size(), "role", "roles") +
           " without passwords: " + joined(created, ", ") +
           "; set a password (ALTER ROLE ... PASSWORD) for each that logs in\n";
}

std::string restoreLine(const RestoreResult& r) {
    const std::string text = "restored " + r.archive + " into " + r.target + ": " +
                             counted(static_cast<std::size_t>(r.tables), "table", "tables") + " in " +
                             fixed(r.seconds, 1) + " s" +
                             (r.owners ? ", with its owners and privileges" : "") + "\n";
    return text + createdRolesLine(r.createdRoles);
}

std::string restoreJson(const RestoreResult& r) {
    nlohmann::ordered_json j;
    j["ok"] = true;
    j["archive"] = r.archive;
    j["target"] = r.target;
    j["tables"] = r.tables;
    j["seconds"] = millis(r.seconds);
    // Without owners both keys are absent rather than false or empty, so a consumer has to treat a
    // missing key as "not restored".
    if (r.owners) {
        j["owners"] = true;
        j["created_roles"] = r.createdRoles;
    }
    return dumped(j);
}

std::string restoreErrorJson(const std::string& error) {
    nlohmann::ordered_json j;
    j["ok"] = false;
    j["error"] = error;
    return dumped(j);
}

std::string tableRestoreLine(const TableRestoreResult& r) {
    char seconds[32];
    (void)std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
    // A schema of many tables would make a line nobody reads; --json gives them all.
    constexpr std::size_t kNamed = 10;
    // The smaller of the two counts keeps the end iterator inside the vector: 3 relations are all
    // copied, while of 12 the first 10 are, and " and 2 more" follows.
    const std::vector<std::string> named(
        r.relations.begin(),
        r.relations.begin() + static_cast<std::ptrdiff_t>(std::min(r.relations.size(), kNamed)));
    std::string what = joined(named, ", ");
    if (r.relations.size() > kNamed) what += " and " + std::to_string(r.relations.size() - kNamed) + " more";
    std::string kept;
    if (r.owners)
        kept = r.privileges ? ", with their owners and privileges"
                            : ", with their owners (no privileges were kept: the archive has no roles file)";
    // A copy into another schema returns here, so its sentence leaves out the entry count, the
    // owners' wording and the roles' line.
    if (r.intoSchema)
        return "restored a copy of " + what + " into schema " + shownIdentifier(*r.intoSchema) + " of " +
               r.target + " from " + r.archive + " in " + seconds + " s\n";
    return "restored " + what + " (" + counted(static_cast<std::size_t>(r.entries), "entry", "entries") +
           ") from " + r.archive + " into " + r.target + " in " + seconds + " s" + kept + "\n" +
           createdRolesLine(r.createdRoles);
}

std::string tableRestoreJson(const TableRestoreResult& r) {
    nlohmann::ordered_json j;
    j["ok"] = true;
    j["archive"] = r.archive;
    j["target"] = r.target;
    j["restored"] = r.relations;
    j["entries"] = r.entries;
    j["left_out"] = r.leftOut;
    // Present only for a copy into another schema; tested before the dereference because the value
    // may be unset.
    if (r.intoSchema) j["into_schema"] = *r.intoSchema;
    j["seconds"] = std::round(r.seconds * 1000) / 1000;
    if (r.owners) {
        j["owners"] = true;
        j["privileges"] = r.privileges;
        j["created_roles"] = r.createdRoles;
    }
    return j.dump() + "\n";
}

}  // namespace velkaro
