// Which entries of an archive's table of contents restore named tables or schemas with everything
// that belongs to them. The table of contents and its dependency graph are pg_dump's own, as
// `pg_restore --list --verbose` prints them: "<id>; <tableoid> <oid> <desc> <schema> <tag>
// <owner>" per entry, then ";\tdepends on: <id> ..." when it has dependencies. Nothing of the
// archive's format is decoded here. A listed schema, tag or owner is not quoted (line breaks
// print as spaces), so names are matched as listed, and an entry whose split is in doubt is
// settled by its owner: an owner is a name that stands as the owner of an entry of three words.
// Pure functions: what the target holds comes in as a TargetObjects record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace velkaro {

struct QualifiedName {
    std::string schema;
    std::string name;
    auto operator<=>(const QualifiedName&) const = default;
};

// "SCHEMA.NAME" as pg_dump --table takes it, but exact: double quotes keep what they hold ("" is
// one quote), outside them ASCII letters fold to lower case as the server folds identifiers and
// any other character (non-ASCII included) stays. Errors (kind usage): no schema, an empty part,
// more than two parts, an unclosed quote, and an unquoted space, "*" or "?" (patterns are not taken).
// Hand-written: the quoting and folding must be exactly the server's.
Result<QualifiedName> parseTableName(std::string_view text);

// One identifier under the same rules, for --schema and --into-schema.
Result<std::string> parseSchemaName(std::string_view text);

// `name` as an SQL identifier would print it for an operator: bare when it needs no quotes.
std::string shownIdentifier(std::string_view name);
std::string shownName(const QualifiedName& name);

struct TocEntry {
    int id = 0;
    std::string desc;  // "TABLE", "FK CONSTRAINT", ...
    std::string rest;  // "<schema> <tag> <owner>" as listed
    std::vector<int> deps;
};

// The entries of a `pg_restore --list --verbose` listing, in listing order; lines that are not
// entries (comments, a desc this code does not know) are skipped.
std::vector<TocEntry> parseListing(std::string_view listing);

// What the database to be restored into already holds, keyed as the listing prints an entry's
// "<schema> <tag> " (schemas: "- <name> "), each with the name shown in a refusal
// ("table core.orders").
struct TargetObjects {
    std::map<std::string, std::string> relations;  // tables, views, sequences, indexes, ...
    std::map<std::string, std::string> types;
    std::map<std::string, std::string> functions;  // tag "name(argument types)"
    std::map<std::string, std::string> schemas;
};

// The key of `name` in those maps, and its listed form.
std::string listedKey(std::string_view schema, std::string_view tag);

struct SelectRequest {
    std::vector<QualifiedName> tables;
    std::vector<std::string> schemas;
    bool dependents = true;  // views and materialized views over what is restored
    // A copy for --into-schema: only tables (and their partitions), their data, indexes,
    // defaults, owned sequences and the constraints that hold among them; nothing of the target
    // counts as there.
    bool copy = false;
};

struct Selection {
    std::vector<int> ids;                  // chosen, in listing order
    std::vector<QualifiedName> relations;  // the relations chosen (not sequences), in listing order
    std::vector<int> tableIds;             // the TABLE entries among them
    std::vector<std::string> leftOut;   // "<entry>: <why>" for each entry left out that hangs on one chosen
    std::vector<std::string> existing;  // objects of the target that a chosen entry would create again
    bool existingDependent = false;     // one of those is a view or materialized view pulled in
    std::vector<std::string> missingSchemas;  // schemas a chosen entry needs and the target lacks
};

// The entries that `request` names, before anything of the target is known. Errors: a name the
// archive holds no table (view, sequence, ...) or schema of: "the archive holds no table
// core.orderz", all of them in one text; a name that two entries could be.
Result<std::vector<int>> namedEntries(const std::vector<TocEntry>& entries, const SelectRequest& request);

// From the entries `named` (namedEntries), everything that belongs to them: each entry that
// depends on a chosen one and is of a kind that goes with a table, once every entry it depends on
// is chosen, or is in the target, or is a prerequisite (functions, types, extensions: taken to be
// there); views over chosen and existing relations likewise, unless not `dependents`.
Selection selectEntries(const std::vector<TocEntry>& entries, const std::vector<int>& named,
                        const SelectRequest& request, const TargetObjects& target);

// For a copy restored into an empty scratch database: the prerequisites (schemas, extensions,
// types, functions, ...) that the chosen entries may need, less any that hangs on a relation not
// chosen, in listing order.
std::vector<int> prerequisiteEntries(const std::vector<TocEntry>& entries, const std::vector<int>& chosen);

// The privilege entries (ACL, DEFAULT ACL) of `privileges`, another listing of the same database
// such as the roles file's dump, that belong to the entries `chosen` of `entries`: each that
// depends on an entry listed there with the desc, schema, tag and owner of a chosen one (the two
// listings number their entries apart). In the listing order of `privileges`.
std::vector<int> privilegeEntries(const std::vector<TocEntry>& entries, const std::vector<int>& chosen,
                                  const std::vector<TocEntry>& privileges);

// The text of a pg_restore --use-list file that restores exactly `ids`, in the listing's order.
std::string useListText(const std::vector<int>& ids);

// An entry as an operator reads it: "<desc> <schema> <tag>", the owner left out when known.
std::string shownEntry(const std::vector<TocEntry>& entries, const TocEntry& entry);

}  // namespace velkaro
