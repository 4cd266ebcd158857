// How contents and fetch results are shown: an aligned listing for people and JSON for programs,
// drawn from the same result record. Nothing here prints.
#pragma once

#include <string>
#include <string_view>

#include "restore/contents.h"
#include "restore/fetch.h"

namespace velkaro {

// A name as pg_dump --table takes it: as it is when PostgreSQL would not fold
// it (lower-case letters, digits, "_" and "$", not starting with a digit), else in double quotes
// with each double quote doubled. A control character (a line break among them) is shown as "?":
// the JSON form gives every name exactly.
std::string shownName(std::string_view name);

// The archive's line (name, where, size, database, pg_dump's version), its extensions and large
// objects, then per schema a heading and one row per object: kind, schema-qualified name and,
// for a table, its size in the archive ("-" for a table without data there).
std::string contentsTable(const ArchiveContents& c);

// {"archive", "location", "source", "bytes", "database", "pg_dump_version", "extensions": [...],
// "large_objects": {"count", "bytes"}, "schemas": [{"name", "tables": [{"name", "bytes"}],
// "views", "materialized_views", "sequences", "functions"}]} on one line, names exactly as they
// are; a table's "bytes" is null when it has no data in the archive.
std::string contentsJson(const ArchiveContents& c);

// "fetched <archive> (<source>, <n> bytes) to <output>"
std::string fetchLine(const FetchResult& r);

// {"ok": true, "archive", "location", "source", "output", "bytes"} on one line; a failure is
// {"ok": false, "error"}.
std::string fetchJson(const FetchResult& r);
std::string fetchErrorJson(const std::string& error);

}  // namespace velkaro
