// Restoring part of one verified archive: named tables or schemas with everything that belongs to
// them (restore/toc_select.h chooses the entries), into a database that holds other things.
// Into the live database: refused, with nothing changed, when an object to be restored exists
// there, when a schema it needs is missing, or when a name is not in the archive; otherwise one
// pg_restore --single-transaction of the chosen entries, so that a failure leaves none of them.
// With `intoSchema`: a copy of the named tables into that new schema, made in a scratch database
// on the target's server (named as a drill's, so that a drill sweeps one a kill left behind, and
// dropped on every other way out), moved into the schema there, dumped with pg_dump, and restored
// into the target in one transaction; the live tables are never touched.
// With `owners` the objects keep the archive's owners, and the privileges of the chosen objects
// follow: ACL entries of the archive go in the same transaction; the roles file's (archives are
// taken without privileges) in a second one right after, from the file's own dump, whose entries
// are matched to the chosen ones by name. Every role either names must exist, or be created first.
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
    // The archive's owners kept, and the privileges of what is restored applied: the archive's
    // own when it has them, else the roles file's, after the restore in a second transaction.
    // Refused while a role they name is missing, and with intoSchema (kind usage). The
    // database's own settings, comment and grants are not a table's: a table restore leaves them.
    bool owners = false;
    bool createRoles = false;  // with `owners`: create the missing roles first, as restore does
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
    bool owners = false;                    // restored with the archive's owners
    bool privileges = false;                // and the privileges kept in the archive or beside it
    std::vector<std::string> createdRoles;  // by --create-roles, without passwords
};

// Errors: the first refusal or failure, one line; a refusal says "nothing was restored".
Result<TableRestoreResult> restoreTables(const TableRestoreOptions& options);

// The archive's table of contents as pg_restore --list --verbose reads it, dependencies
// included, written to a file in memory so that no listing is cut short.
// Errors: "pg_restore --list: <exit error>: <its output>".
Result<std::vector<TocEntry>> readTableOfContents(const Fd& archive);

// What the connected database holds, as selectEntries needs it. Errors: runStatement's.
Result<TargetObjects> readTargetObjects(const PgConnection& conn);

}  // namespace velkaro
