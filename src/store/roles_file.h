// The roles file: what a new cluster needs beside an archive and the archive lacks, kept as
// "<archive>.roles" when VELKARO_BACKUP_ROLES is on. It holds two parts, each written by a
// PostgreSQL tool: the role statements of pg_dumpall --roles-only --no-role-passwords, less those
// of roles the database does not name, and a custom-format pg_dump of the database's definitions
// with their owners and privileges, whose ACL entries pg_restore --use-list applies.
// Layout: the line "velkaro roles file 1", the lines "roles <n>" and "privileges <m>", an empty
// line, then exactly n bytes of statements and m bytes of dump. A reader takes the sizes, never
// a marker, so nothing inside either part can be mistaken for the layout.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace velkaro {

// "<archive>.roles": its name beside the archive.
inline std::string rolesFileName(std::string_view archive) {
    return std::string(archive) + ".roles";
}

// One statement of pg_dumpall's role output, as it is kept and run again.
struct RoleStatement {
    enum class Kind : std::uint8_t {
        session,     // SET ...: how the rest is to be read
        create,      // CREATE ROLE <role>
        define,      // ALTER ROLE <role> ..., COMMENT ON ROLE <role>, SECURITY LABEL ... ON ROLE <role>
        membership,  // GRANT <group> TO <role> ...
        other,       // anything else: never kept
    };
    Kind kind = Kind::other;
    std::string role;   // the role it concerns (the member, for a membership), unquoted
    std::string group;  // a membership's group, unquoted
    std::string sql;    // the statement, through its ';'
};

// The statements of `text` in order. Comment lines and psql's backslash lines stand between
// statements and are dropped; quotes are followed, so a ';' or a line break inside a name or a
// literal stays in its statement.
std::vector<RoleStatement> roleStatements(std::string_view text);

// The statements of `text` that concern the roles of `names` (a membership: its member), each
// on its line(s), after the session settings.
std::string keptRoleStatements(std::string_view text, const std::set<std::string>& names);

// A membership run again by another role: GRANTED BY names the role that granted it in the old
// cluster, which the new one may lack, so the clause is left out.
std::string withoutGrantor(const RoleStatement& membership);

// The database's own entries (its owner, settings, comment and grants) as pg_restore --create
// writes them, made to name the database `target` (an identifier already quoted) instead of the
// one they were dumped from, so that they apply to a database that exists under any name.
// CREATE DATABASE and psql's lines are left out; the owner is given apart, unquoted.
struct DatabaseStatements {
    std::vector<std::string> apply;  // settings, comment, grants, in the order written
    std::string owner;               // "" when the text names none
};
DatabaseStatements databaseStatements(std::string_view text, std::string_view target);

struct RolesFile {
    std::string roles;       // kept role statements
    std::string privileges;  // the custom-format dump
};

std::string encodeRolesFile(const RolesFile& file);

// Errors (damage): "<what> is not a roles file" when the layout or a size does not hold.
Result<RolesFile> decodeRolesFile(std::string_view bytes, std::string_view what);

}  // namespace velkaro
