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

// The owner of a listing line's "<desc> <schema> <name> <owner>" part: the longest tail that
// names a role of `known`, else its last word; "" for a line that names none.
std::string listedOwner(std::string_view entry, const std::set<std::string>& known);

// The "<desc> <schema> <name> <owner>" part of a pg_restore --list line; "" for a comment line.
std::string_view listedEntry(std::string_view line);

}  // namespace velkaro
