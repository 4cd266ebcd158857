#include "pg/database.h"

#include <algorithm>
#include <charconv>

namespace velkaro {
namespace {

// The schemas that every database has and no restore writes to.
constexpr std::string_view kUserSchema =
    "n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%' "
    "AND n.nspname NOT LIKE 'pg\\_temp\\_%'";

std::string text(const std::optional<std::string>& value) {
    return value.value_or("");
}

}  // namespace

Result<void> createDatabase(const PgConnection& conn, std::string_view name) {
    const std::string quoted = VELKARO_TRY(quoteIdentifier(conn, name));
    VELKARO_TRY(runStatement(conn, "create database " + std::string(name), "CREATE DATABASE " + quoted));
    return {};
}

Result<void> dropDatabase(const PgConnection& conn, std::string_view name) {
    const std::string quoted = VELKARO_TRY(quoteIdentifier(conn, name));
    // A drop is the clean-up after a stop request too: it is let run to its end.
    VELKARO_TRY(runStatement(conn, "drop database " + std::string(name),
                             "DROP DATABASE IF EXISTS " + quoted + " WITH (FORCE)", {}, OnStop::finish));
    return {};
}

Result<std::vector<std::string>> listDatabases(const PgConnection& conn) {
    const pgRows rows =
        VELKARO_TRY(runStatement(conn, "list databases", "SELECT datname FROM pg_database ORDER BY datname"));
    std::vector<std::string> names;
    names.reserve(rows.rows.size());
    for (const auto& row : rows.rows)
        names.push_back(text(row[0]));
    return names;
}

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
    const pgRows rows = VELKARO_TRY(runStatement(conn, "list objects", sql, {std::to_string(limit)}));
    std::vector<std::string> objects;
    objects.reserve(rows.rows.size());
    for (const auto& row : rows.rows)
        objects.push_back(text(row[0]));
    return objects;
}

Result<std::vector<tableName>> listTables(const PgConnection& conn) {
    const pgRows rows = VELKARO_TRY(runStatement(
        conn, "list tables",
        "SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
        " WHERE c.relkind IN ('r', 'p') AND " +
            std::string(kUserSchema) + " ORDER BY 1, 2"));
    std::vector<tableName> tables;
    tables.reserve(rows.rows.size());
    for (const auto& row : rows.rows)
        tables.push_back({text(row[0]), text(row[1])});
    std::ranges::sort(tables);  // by bytes, whatever the database's collation
    return tables;
}

Result<std::int64_t> countRows(const PgConnection& conn, const tableName& table) {
    const std::string schema = VELKARO_TRY(quoteIdentifier(conn, table.schema));
    const std::string name = VELKARO_TRY(quoteIdentifier(conn, table.name));
    const pgRows rows = VELKARO_TRY(runStatement(conn, "count rows of " + table.schema + "." + table.name,
                                                 "SELECT count(*) FROM " + schema + "." + name));
    const std::string value = rows.rows.empty() ? std::string() : text(rows.rows[0][0]);
    std::int64_t count = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
    if (ec != std::errc() || end != value.data() + value.size())
        return fail("count rows of " + table.schema + "." + table.name + ": unexpected result '" + value +
                    "'");
    return count;
}

}  // namespace velkaro
