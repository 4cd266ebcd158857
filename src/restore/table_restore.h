// Restoring part of one verified archive: named tables or schemas with everything that belongs to
// them (restore/toc_select.h chooses the entries), into a database that holds other things.
// Into the live database: refused, with nothing changed, when an object to be restored exists
// there, when a schema it needs is missing, or when a name is not in the archive; otherwise one
// pg_restore --single-transaction of the chosen entries, so that a failure leaves none of them.
// With `intoSchema`: a copy of the named tables into that new schema, made in a scratch database
// on the target's server (named as a drill's, so that a drill sweeps one a kill left behind, and
// dropped on every other way out), moved into the schema there, dumped with pg_dump, and restored
// into the target in one transaction; the live tables are never touched.
// Every refusal comes before anything changes; the role is refused as restore refuses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archives/archive_source.h"
#include "pg/connection.h"
#include "restore/progress.h"
#include "restore/toc_select.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace velkaro {

struct TableRestoreOptions {
    ArchiveSource source;
    std::string connString;  // the target URL without its password
    std::string password;
    std::string shown;  // the target URL as it may be printed
    std::vector<QualifiedName> tables;
    std::vector<std::string> schemas;
    bool dependents = true;                 // views over what is restored; false: --no-dependents
    std::optional<std::string> intoSchema;  // a copy into this new schema
    // pg_restore's jobs for the scratch database of a copy; into the live database the restore is
    // one transaction, so more than one is refused (kind usage).
    std::optional<int> jobs;
    bool allowSuperuser = false;
    RestoreProgressFn progress;
};

struct TableRestoreResult {
    std::string archive;                 // its path, or s3://bucket/key
    std::string target;                  // the URL without secrets
    std::vector<std::string> relations;  // tables, views, ... restored, as "core.orders"
    std::int64_t entries = 0;            // table-of-contents entries restored
    std::vector<std::string> leftOut;    // entries that hang on them and were left out, with why
    std::optional<std::string> intoSchema;
    double seconds = 0;
};

// Errors: the first refusal or failure, one line; a refusal says "nothing was restored".
Result<TableRestoreResult> restoreTables(const TableRestoreOptions& options);

// The archive's table of contents as pg_restore --list --verbose reads it, dependencies
// included, written to a file in memory so that no listing is cut short.
// Errors: "pg_restore --list: <exit error>: <its output>".
Result<std::vector<TocEntry>> readTableOfContents(const Fd& archive);

// What the connected database holds, as selectEntries needs it. Errors: runStatement's.
Result<TargetObjects> readTargetObjects(const PgConnection& conn);

// What an operator reads: "restored core.orders, core.customers (24 entries) from <archive> into
// <target> in 1.2 s", "restored a copy of core.orders into schema x of <target> ...", and the
// same as one JSON object.
std::string tableRestoreLine(const TableRestoreResult& result);
std::string tableRestoreJson(const TableRestoreResult& result);

}  // namespace velkaro
