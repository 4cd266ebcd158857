// What the companion asks of a server beyond single statements: making and dropping whole
// databases, listing them, and looking inside one (its user objects, its tables, their rows).
// Every name goes into SQL through libpq's identifier escaping. Errors are those of runStatement
// ("<what>: <server's message>"); a failed statement changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pg/connection.h"
#include "sys/error.h"

namespace velkaro {

// CREATE DATABASE `name` (the server's defaults: template1, the role as owner).
Result<void> createDatabase(const PgConnection& conn, std::string_view name);

// DROP DATABASE IF EXISTS `name` WITH (FORCE): sessions still connected to it, such as those of a
// pg_restore that was stopped a moment ago, are ended first. A stop request does not cancel it.
Result<void> dropDatabase(const PgConnection& conn, std::string_view name);

// How to make a database like the one `conn` is connected to, named `name`: CREATE DATABASE with
// its owner, encoding, locale (provider, collation, character classes, ICU locale), tablespace and
// connection limit from template0, then the statements that give it the same grants and comment,
// and its own settings (those for every role) as name and value pairs, for setDatabaseConfig.
struct DatabaseRecipe {
    std::string create;
    std::vector<std::string> alter;
    std::vector<std::pair<std::string, std::string>> settings;
};
Result<DatabaseRecipe> recipeForDatabase(const PgConnection& conn, std::string_view name);

// ALTER DATABASE `name` SET `setting` to `value` exactly as the catalog holds it (lists such as
// search_path included): the value is set for one transaction and stored FROM CURRENT.
Result<void> setDatabaseConfig(const PgConnection& conn, std::string_view name, const std::string& setting,
                               const std::string& value);

// ALTER DATABASE `from` RENAME TO `to`.
Result<void> renameDatabase(const PgConnection& conn, std::string_view from, std::string_view to);

// The names of every database on the server, templates included, in name order.
Result<std::vector<std::string>> listDatabases(const PgConnection& conn);

// Up to `limit` objects of the connected database that make it not empty, as
// "<kind> <schema>.<name>": tables, views, materialized views, sequences, foreign tables and
// functions outside the system schemas that no extension owns.
Result<std::vector<std::string>> userObjects(const PgConnection& conn, int limit);

struct RoleInfo {
    std::string name;
    bool superuser = false;
    bool createRole = false;
    std::vector<std::string> databases;  // the databases it owns or may act as owner of, by name
};

// The role the connection runs as: its attributes, and the databases whose owner it is a member
// of (superusers: none listed, they may act on every database).
Result<RoleInfo> currentRole(const PgConnection& conn);

struct TableName {
    std::string schema;
    std::string name;
    auto operator<=>(const TableName&) const = default;
};

// The tables (ordinary and partitioned) outside the system schemas, sorted by schema and name as
// bytes (not by the database's collation), so that a caller may search them.
Result<std::vector<TableName>> listTables(const PgConnection& conn);

// SELECT count(*) of one table.
Result<std::int64_t> countRows(const PgConnection& conn, const TableName& table);

}  // namespace velkaro
