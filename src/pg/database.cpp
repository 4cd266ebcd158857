/*
 * Builds and runs the catalogue queries and database-level statements on a connection that the
 * caller owns, keeping no state between calls. Each goes through runStatement, and the first error
 * ends the call and goes back to the caller. Names that the client puts into SQL text pass through
 * quoteIdentifier first, while values travel as parameters. The recipe is only read from the
 * connected database, not carried out: it comes back as SQL text and name/value pairs, the pairs
 * in the shape that setDatabaseConfig takes.
 */
#include "pg/database.h"

#include <algorithm>
#include <charconv>

namespace velkaro {
namespace {

// The schemas that every database has and no restore writes to.
constexpr std::string_view kUserSchema =
    "n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%' "
    "AND n.nspname NOT LIKE 'pg\\_temp\\_%'";

// A NULL and an empty string come out the same here, so a query whose caller must tell them apart
// has to do so in SQL, as the recipe's queries do with IS NULL.
std::string text(const std::optional<std::string>& value) {
    return value.value_or("");
}

}  // namespace

// CREATE DATABASE takes no parameters, so the quoted name is part of the text. PostgreSQL refuses
// it inside a transaction block, so the connection must have none open. A name already taken is an
// error.
Result<void> createDatabase(const PgConnection& conn, std::string_view name) {
    const std::string quoted = VELKARO_TRY(quoteIdentifier(conn, name));
    VELKARO_TRY(runStatement(conn, "create database " + std::string(name), "CREATE DATABASE " + quoted));
    return {};
}

// A database that does not exist counts as dropped, through IF EXISTS. FORCE ends other sessions
// still connected to it, which would otherwise make the drop fail. The connection itself must be
// to another database, as the server will not drop the one in use.
Result<void> dropDatabase(const PgConnection& conn, std::string_view name) {
    const std::string quoted = VELKARO_TRY(quoteIdentifier(conn, name));
    // A drop is the clean-up after a stop request too: it is let run to its end.
    VELKARO_TRY(runStatement(conn, "drop database " + std::string(name),
                             "DROP DATABASE IF EXISTS " + quoted + " WITH (FORCE)", {}, OnStop::finish));
    return {};
}

// The source is the database that the connection is in; `name` is only the name written into the
// generated statements. It may therefore differ from the source, and nothing here checks whether
// it exists.
Result<DatabaseRecipe> recipeForDatabase(const PgConnection& conn, std::string_view name) {
    const std::vector<std::string> params = {std::string(name)};
    // format() quotes on the server, with the server's own rules for identifiers and literals.
    const PgRows create = VELKARO_TRY(runStatement(
        conn, "read database",
        "SELECT format('CREATE DATABASE %I WITH TEMPLATE = template0 OWNER = %I ENCODING = %L"
        " LOCALE_PROVIDER = %s LC_COLLATE = %L LC_CTYPE = %L CONNECTION LIMIT = %s',"
        " $1::text, pg_get_userbyid(d.datdba), pg_encoding_to_char(d.encoding),"
        " CASE d.datlocprovider WHEN 'i' THEN 'icu' ELSE 'libc' END, d.datcollate, d.datctype,"
        " d.datconnlimit) || CASE WHEN d.daticulocale IS NULL THEN ''"
        " ELSE format(' ICU_LOCALE = %L', d.daticulocale) END"
        // Named, the default tablespace would need a CREATE grant on it; template0's is the default.
        " || CASE WHEN t.spcname = 'pg_default' THEN '' ELSE format(' TABLESPACE = %I', t.spcname) END"
        " FROM pg_database d JOIN pg_tablespace t ON t.oid = d.dattablespace"
        " WHERE d.datname = current_database()",
        params));
    if (create.rows.size() != 1) return fail("read database: the current database is not in pg_database");
    DatabaseRecipe out{text(create.rows[0][0]), {}, {}};
    // Grants exactly as they are: PUBLIC's defaults revoked first when the list was ever changed.
    const std::string_view alterSql[] = {
        "SELECT format('REVOKE ALL ON DATABASE %I FROM PUBLIC', $1::text) FROM pg_database"
        " WHERE datname = current_database() AND datacl IS NOT NULL",
        "SELECT format('GRANT %s ON DATABASE %I TO %s%s', a.privilege_type, $1::text,"
        " CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(pg_get_userbyid(a.grantee)) END,"
        " CASE WHEN a.is_grantable THEN ' WITH GRANT OPTION' ELSE '' END)"
        " FROM pg_database d, aclexplode(d.datacl) a"
        " WHERE d.datname = current_database() AND a.grantee <> d.datdba ORDER BY 1",
        "SELECT format('COMMENT ON DATABASE %I IS %L', $1::text, c)"
        " FROM shobj_description((SELECT oid FROM pg_database WHERE datname = current_database()),"
        " 'pg_database') c WHERE c IS NOT NULL",
    };
    // The order of the queries is the order of the statements in `alter`. The REVOKE must come
    // before the grants, or it would take away what a GRANT to PUBLIC had just given. With a NULL
    // datacl neither yields a row, and the new database keeps the server's defaults.
    for (const std::string_view sql : alterSql) {
        const PgRows alter = VELKARO_TRY(runStatement(conn, "read database", sql, params));
        for (const auto& row : alter.rows)
            out.alter.push_back(text(row[0]));
    }
    // Only settings for the database as a whole are read (setrole = 0), not those for one role in
    // it. Each entry is cut at its first '=' so that the value may hold more:
    // "application_name=a=b" has it at position 17, and substr from 18 gives "a=b".
    const PgRows settings = VELKARO_TRY(runStatement(
        conn, "read database",
        "SELECT split_part(s, '=', 1), substr(s, strpos(s, '=') + 1) FROM pg_db_role_setting r,"
        " unnest(r.setconfig) s WHERE r.setrole = 0"
        " AND r.setdatabase = (SELECT oid FROM pg_database WHERE datname = current_database())"));
    for (const auto& row : settings.rows)
        out.settings.emplace_back(text(row[0]), text(row[1]));
    return out;
}

// No transaction may be open on the connection: BEGIN would only draw a warning, and the COMMIT or
// ROLLBACK here would end the caller's transaction.
Result<void> setDatabaseConfig(const PgConnection& conn, std::string_view name, const std::string& setting,
                               const std::string& value) {
    const std::string what = "set " + setting + " of database " + std::string(name);
    const std::string database = VELKARO_TRY(quoteIdentifier(conn, name));
    const std::string quoted = VELKARO_TRY(quoteIdentifier(conn, setting));
    VELKARO_TRY(runStatement(conn, what, "BEGIN"));
    // ALTER DATABASE takes no parameters, so the value is first set in the session through
    // set_config, where it can be one, and FROM CURRENT then stores it. Both must run in the same
    // transaction, because the third argument, true, drops the value at its end.
    auto done = runStatement(conn, what, "SELECT set_config($1, $2, true)", {setting, value});
    if (done)
        done = runStatement(conn, what, "ALTER DATABASE " + database + " SET " + quoted + " FROM CURRENT");
    // The setting lasts for this transaction only, whether it is committed or not.
    if (!done) {
        (void)runStatement(conn, what, "ROLLBACK");
        // The error returned is the one that stopped the work; the outcome of the ROLLBACK is
        // dropped. Without that ROLLBACK the connection would stay in a failed transaction and
        // refuse the statements that follow.
        return std::unexpected(std::move(done).error());
    }
    VELKARO_TRY(runStatement(conn, what, "COMMIT"));
    return {};
}

// PostgreSQL renames neither the database that the connection is in nor one with other sessions
// connected; both come back as errors.
Result<void> renameDatabase(const PgConnection& conn, std::string_view from, std::string_view to) {
    const std::string quotedFrom = VELKARO_TRY(quoteIdentifier(conn, from));
    const std::string quotedTo = VELKARO_TRY(quoteIdentifier(conn, to));
    VELKARO_TRY(runStatement(conn, "rename database " + std::string(from),
                             "ALTER DATABASE " + quotedFrom + " RENAME TO " + quotedTo));
    return {};
}

// Templates and databases that accept no connections are listed too, as the query has no filter.
Result<std::vector<std::string>> listDatabases(const PgConnection& conn) {
    const PgRows rows =
        VELKARO_TRY(runStatement(conn, "list databases", "SELECT datname FROM pg_database ORDER BY datname"));
    std::vector<std::string> names;
    names.reserve(rows.rows.size());
    for (const auto& row : rows.rows)
        names.push_back(text(row[0]));
    return names;
}

Result<RoleInfo> currentRole(const PgConnection& conn) {
    const PgRows role = VELKARO_TRY(
        runStatement(conn, "read role",
                     "SELECT rolname, rolsuper, rolcreaterole FROM pg_roles WHERE rolname = current_user"));
    if (role.rows.size() != 1) return fail("read role: the current role is not in pg_roles");
    RoleInfo out{text(role.rows[0][0]), text(role.rows[0][1]) == "t", text(role.rows[0][2]) == "t", {}};
    // A superuser's `databases` stays empty because it is not looked up, so an empty list means no
    // databases only when `superuser` is false.
    if (out.superuser) return out;
    // Membership counts as well as direct ownership: a database owned by a group role is listed
    // for the members of that role.
    const PgRows owned = VELKARO_TRY(
        runStatement(conn, "read role",
                     "SELECT datname FROM pg_database WHERE pg_has_role(datdba, 'MEMBER') ORDER BY datname"));
    for (const auto& row : owned.rows)
        out.databases.push_back(text(row[0]));
    return out;
}

// Returns lines such as "table public.orders", at most `limit` of them, so a full list may not be
// complete. Objects that belong to an extension are left out. Functions carry no argument types,
// so two overloads give two equal lines.
Result<std::vector<std::string>> userObjects(const PgConnection& conn, int limit) {
    const std::string sql =
        "SELECT kind || ' ' || quote_ident(schema) || '.' || quote_ident(name) FROM ("
        " SELECT CASE c.relkind WHEN 'v' THEN 'view' WHEN 'm' THEN 'materialized view'"
        "  WHEN 'S' THEN 'sequence' WHEN 'f' THEN 'foreign table' ELSE 'table' END AS kind,"
        "  n.nspname AS schema, c.relname AS name"
        " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
        " WHERE c.relkind IN ('r', 'p', 'v', 'm', 'S', 'f') AND " +
        std::string(kUserSchema) +
        "  AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_class'::regclass"
        "   AND d.objid = c.oid AND d.deptype = 'e')"
        " UNION ALL"
        " SELECT 'function', n.nspname, p.proname"
        " FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace"
        " WHERE " +
        std::string(kUserSchema) +
        "  AND NOT EXISTS (SELECT 1 FROM pg_depend d WHERE d.classid = 'pg_proc'::regclass"
        "   AND d.objid = p.oid AND d.deptype = 'e')"
        ") o ORDER BY schema, name, kind LIMIT $1";
    const PgRows rows = VELKARO_TRY(runStatement(conn, "list objects", sql, {std::to_string(limit)}));
    std::vector<std::string> objects;
    objects.reserve(rows.rows.size());
    for (const auto& row : rows.rows)
        objects.push_back(text(row[0]));
    return objects;
}

// Unlike userObjects, this keeps tables that belong to an extension. A partitioned table and its
// partitions are each listed, so adding up countRows over the list counts partitioned rows more
// than once.
Result<std::vector<TableName>> listTables(const PgConnection& conn) {
    const PgRows rows = VELKARO_TRY(runStatement(
        conn, "list tables",
        "SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
        " WHERE c.relkind IN ('r', 'p') AND " +
            std::string(kUserSchema) + " ORDER BY 1, 2"));
    std::vector<TableName> tables;
    tables.reserve(rows.rows.size());
    for (const auto& row : rows.rows)
        tables.push_back({text(row[0]), text(row[1])});
    std::ranges::sort(tables);  // by bytes, whatever the database's collation
    return tables;
}

Result<std::int64_t> countRows(const PgConnection& conn, const TableName& table) {
    const std::string schema = VELKARO_TRY(quoteIdentifier(conn, table.schema));
    const std::string name = VELKARO_TRY(quoteIdentifier(conn, table.name));
    const PgRows rows = VELKARO_TRY(runStatement(conn, "count rows of " + table.schema + "." + table.name,
                                                 "SELECT count(*) FROM " + schema + "." + name));
    const std::string value = rows.rows.empty() ? std::string() : text(rows.rows[0][0]);
    std::int64_t count = 0;
    // The whole text must be a number that fits: "42" gives 42, while an empty text, "42x" or a
    // value beyond 64 bits ends in the error below.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (ec != std::errc() || end != value.data() + value.size())
        return fail("count rows of " + table.schema + "." + table.name + ": unexpected result '" + value +
                    "'");
    return count;
}

}  // namespace velkaro
