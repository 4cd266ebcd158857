// The tables an archive creates, read from its table of contents as pg_restore --list prints it,
// and found again among the tables of a database.
// A TABLE line reads "<id>; <oid> <oid> TABLE <schema> <name> <owner>" with no quoting, so a
// schema, name or owner that holds a space makes the line ambiguous; matchTable settles that
// against the tables that really exist.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pg/database.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace velkaro {

// The "<schema> <name> <owner>" part of every TABLE entry of a listing, in listing order.
std::vector<std::string> tableEntries(std::string_view listing);

// Runs pg_restore --list on the archive open as `archive` and returns tableEntries of its output.
// Errors: "pg_restore --list: <exit error>: <its output>".
Result<std::vector<std::string>> archiveTableEntries(const Fd& archive);

// A schema or table name as the listing prints it: each line break ("\n" or "\r") as a space.
std::string listedName(std::string_view name);

// The table of `existing` that `entry` names, trying every split into schema, name and owner and
// comparing listed names; none when no split names one of them.
std::optional<TableName> matchTable(std::string_view entry, const std::vector<TableName>& existing);

struct TableMatch {
    std::vector<TableName> found;      // exact names, as the database has them, in entry order
    std::vector<std::string> missing;  // the entries that name no table
};

// Every entry matched to a table of `existing` that no earlier entry took, so that two tables
// whose names differ only in a line break and a space are both found, each once.
TableMatch matchTables(const std::vector<std::string>& entries, const std::vector<TableName>& existing);

// The split a reader would guess: the first word is the schema, the last the owner.
TableName guessTable(std::string_view entry);

}  // namespace velkaro
