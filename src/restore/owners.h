// What restore --owners and --create-roles add to a restore: the archive's owners kept, the
// privileges of the roles file applied, and the database's own owner, settings, comment and
// grants given to the target, whatever its name. Every role the archive and the roles file name
// must exist in the target's cluster before anything changes; --create-roles creates those that
// do not, from the roles file (attributes, settings, memberships; never a password) or, without
// one, as bare NOLOGIN roles, in one transaction, and never alters a role that exists.
// Owners are read from the archive's listing, which does not quote them: without a roles file,
// an owner whose name holds a space is found only if a role of that name exists.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pg/connection.h"
#include "store/roles_file.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace velkaro {

struct OwnersPlan {
    std::optional<RolesFile> kept;          // the archive's roles file, when its manifest covers one
    std::vector<RoleStatement> statements;  // the kept role statements
    std::vector<std::string> missing;       // roles named and not in the target's cluster, by name
    DatabaseStatements database;            // the database's own entries, made to name the target
    std::string privilegesList;             // pg_restore --use-list of the roles file's grants
};

// Reads what the archive (open as `archive`) and its roles file name, and which of those roles the
// target lacks. Refuses, unless `createRoles`: "the target's cluster lacks roles the archive
// names: a, b (create them, or pass --create-roles)". Other errors: "<what> is not a roles file",
// pg_restore's, the server's. Changes nothing.
Result<OwnersPlan> planOwners(const Fd& archive, const std::optional<std::string>& rolesFile,
                              const PgConnection& target, bool createRoles);

// Creates plan.missing in one transaction: bare NOLOGIN roles first, then each kept one with its
// statements and memberships (without GRANTED BY). Returns the names created, in that order.
Result<std::vector<std::string>> createMissingRoles(const PgConnection& target, const OwnersPlan& plan);

// After pg_restore with owners: the roles file's grants through pg_restore --use-list, then the
// database's owner, settings, comment and grants, in one transaction.
Result<void> applyPrivileges(const OwnersPlan& plan, const PgConnection& target);

// The roles of the target's cluster. Errors: the server's.
Result<std::set<std::string>> existingRoles(const PgConnection& target);

// Which roles of `named` the target lacks (not in `existing`), by name. Refused unless
// `createRoles`, with the text planOwners gives; with it, also the groups the roles file makes a
// missing one a member of, which creating it with its memberships needs.
Result<std::vector<std::string>> missingRoles(const std::set<std::string>& named,
                                              const std::set<std::string>& existing,
                                              const std::vector<RoleStatement>& statements, bool createRoles);

// The SQL text pg_restore writes for the entries of `list` (a --use-list) of the dump open as
// `dump`; nothing runs. Errors: pg_restore's.
Result<std::string> entriesText(const Fd& dump, const std::string& list);

// The roles that pg_dump's privilege statements in `sql` name: grantees (PUBLIC is none),
// FOR ROLE of default privileges, and grantors (SET SESSION AUTHORIZATION).
std::set<std::string> grantRoles(std::string_view sql);

// pg_restore --single-transaction --use-list `list` of `dump` (a custom-format dump held in
// memory, as the roles file's) into the target. Errors: "pg_restore of the privileges: ...".
Result<void> applyGrants(const std::string& dump, const std::string& list, const PgConnection& target);

// The owner of a listing line's "<desc> <schema> <name> <owner>" part: the longest tail that
// names a role of `known`, else its last word; "" for a line that names none.
std::string listedOwner(std::string_view entry, const std::set<std::string>& known);

// The "<desc> <schema> <name> <owner>" part of a pg_restore --list line; "" for a comment line.
std::string_view listedEntry(std::string_view line);

}  // namespace velkaro
