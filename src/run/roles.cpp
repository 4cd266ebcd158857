#include "run/roles.h"

#include <set>
#include <string>
#include <vector>

#include "pg/connection.h"
#include "store/atomic_write.h"
#include "store/roles_file.h"
#include "sys/child.h"
#include "sys/fs.h"
#include "sys/sha256.h"

namespace velkaro {
namespace {

// Every role the database names: its owner, and each role the server records a dependency on
// for the database or an object in it (owners, grantees, default privileges, policies); then the
// members of those (who read through a group), and the groups all of them belong to.
// pg_shdepend leaves out the bootstrap superuser, which every cluster has.
constexpr std::string_view kNamedRoles = R"(WITH RECURSIVE direct(oid) AS (
    SELECT d.datdba FROM pg_catalog.pg_database d WHERE d.datname = pg_catalog.current_database()
  UNION
    SELECT s.refobjid FROM pg_catalog.pg_shdepend s, pg_catalog.pg_database d
     WHERE d.datname = pg_catalog.current_database()
       AND s.refclassid = 'pg_catalog.pg_authid'::pg_catalog.regclass
       AND (s.dbid = d.oid OR (s.dbid = 0 AND s.classid = 'pg_catalog.pg_database'::pg_catalog.regclass
                               AND s.objid = d.oid))
), below(oid) AS (
    SELECT oid FROM direct
  UNION
    SELECT m.member FROM pg_catalog.pg_auth_members m JOIN below b ON m.roleid = b.oid
), above(oid) AS (
    SELECT oid FROM below
  UNION
    SELECT m.roleid FROM pg_catalog.pg_auth_members m JOIN above a ON m.member = a.oid
)
SELECT r.rolname FROM pg_catalog.pg_roles r JOIN above a ON r.oid = a.oid)";

Result<std::set<std::string>> namedRoles(const PgTarget& conn) {
    const PgConnection db = VELKARO_TRY(connectDatabase(conn.connString, conn.password));
    const PgRows rows = VELKARO_TRY(runStatement(db, "read the roles the database names", kNamedRoles));
    std::set<std::string> names;
    for (const auto& row : rows.rows)
        if (const std::optional<std::string>& name = row[0]) names.insert(*name);
    return names;
}

// Runs a tool that writes `partial`, then reads it back and removes it.
Result<std::string> toolOutput(std::string_view what, std::string_view tool,
                               const std::vector<std::string>& argv, const std::string& partial,
                               const PgTarget& conn) {
    std::vector<std::string> env = processEnvironment();
    env.push_back("PGPASSWORD=" + conn.password);
    VELKARO_TRY(runTool(what, tool, argv, env));
    std::string text = VELKARO_TRY(readWholeFile(partial));
    VELKARO_TRY(removePath(partial));
    return text;
}

}  // namespace

Result<KeptFile> keepRoles(const NewArchive& archive, const PgTarget& conn, Cleanups& cleanups) {
    auto named = namedRoles(conn);
    if (!named) return std::unexpected(wrap("roles file", std::move(named).error()));
    const std::set<std::string>& names = *named;

    const std::string rolesPartial = archive.finalPath + ".roles.partial";
    const std::string privilegesPartial = archive.finalPath + ".privileges.partial";
    cleanups.push([rolesPartial] { (void)removePath(rolesPartial); });
    cleanups.push([privilegesPartial] { (void)removePath(privilegesPartial); });
    // The server is asked for no password hash, so a role without SUPERUSER can read them all.
    const std::string roles =
        VELKARO_TRY(toolOutput("pg_dumpall failed", "pg_dumpall",
                               {"pg_dumpall", "--roles-only", "--no-role-passwords", "--file=" + rolesPartial,
                                "--dbname=" + conn.connString},
                               rolesPartial, conn));
    // Definitions without data: large objects' entries come with them, so their grants do too.
    const std::string privileges =
        VELKARO_TRY(toolOutput("pg_dump of the privileges failed", "pg_dump",
                               {"pg_dump", "--format=custom", "--section=pre-data", "--section=post-data",
                                "--file=" + privilegesPartial, conn.connString},
                               privilegesPartial, conn));

    const std::string content = encodeRolesFile({keptRoleStatements(roles, names), privileges});
    VELKARO_TRY(writeAtomic(rolesFileName(archive.finalPath), content));
    return KeptFile{static_cast<std::int64_t>(content.size()), VELKARO_TRY(sha256Of(content))};
}

}  // namespace velkaro
