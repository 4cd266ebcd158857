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

// The table of `existing` (sorted) that `entry` names, trying every split into schema, name and
// owner; none when no split names one of them.
std::optional<tableName> matchTable(std::string_view entry, const std::vector<tableName>& existing);

// The split a reader would guess: the first word is the schema, the last the owner.
tableName guessTable(std::string_view entry);

}  // namespace velkaro
