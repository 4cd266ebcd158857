// A real restore: one verified archive into an existing database, refused unless that database is
// empty or the operator names it in --confirm together with --clean. --clean empties it first:
// the database is dropped and made again as it was (owner, encoding, locale, tablespace,
// connection limit, grants, settings, comment), so that the archive restores whatever its schema.
// On success the database holds what the archive creates. Every refusal (an archive that does not
// match its manifest, a target that does not exist or is not empty, --clean without the target's
// name in --confirm, a superuser role unless allowed, more --jobs than the server lets the role
// open there now, with `owners` a role the archive names that the cluster lacks) comes before
// pg_restore starts, and changes nothing. With `owners` the objects keep the archive's owners and
// the roles file's privileges and the database's own settings follow (restore/owners.h). A pg_restore that
// fails leaves what it had restored until then: the target is the operator's, not ours to drop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archives/archive_source.h"
#include "pg/connection.h"
#include "pg/connection_room.h"
#include "pg/database.h"
#include "restore/progress.h"
#include "sys/error.h"

namespace velkaro {

struct RestoreOptions {
    // The archive, chosen and verified (with --latest, each newer one that fails passed over).
    ArchiveSource source;
    std::string connString;  // the target URL without its password
    std::string password;
    // pg_restore's jobs; by default the CPU count, capped by the connections the server allows.
    std::optional<int> jobs;
    bool clean = false;  // needs CREATEDB and the target's ownership, and no other sessions on it
    std::optional<std::string> confirm;  // must be the target database's name with `clean`
    std::string shown;                   // the target URL as it may be printed: no secret in it
    bool allowSuperuser = false;         // restore as a superuser all the same
    // Keep the archive's owners and apply the roles file's privileges and the database's own
    // owner, settings, comment and grants (restore/owners.h); refused while a role they name is missing.
    bool owners = false;
    bool createRoles = false;  // with `owners`: create the missing roles first
    // When given: hears each phase, and pg_restore runs with --verbose so that it can hear its
    // latest line, about ten times a second at most; what a failure reports stays the same.
    RestoreProgressFn progress;
};

struct RestoreResult {
    std::string archive;                    // its path, or s3://bucket/key of its object
    std::string target;                     // the URL without password or any other secret
    std::int64_t tables = 0;                // TABLE entries of the archive's table of contents
    double seconds = 0;                     // from the start of the verification to the end of pg_restore
    bool owners = false;                    // restored with the archive's owners and the kept privileges
    std::vector<std::string> createdRoles;  // by --create-roles, without passwords
};

// Errors: the first refusal or failure, one line ("pg_restore: exit status 1: <its output>").
Result<RestoreResult> restore(const RestoreOptions& options);

// Restoring runs the archive's SQL with the role's privileges, so a superuser is refused unless
// `allowed`. Errors: "role R is a superuser, and restoring runs the archive's SQL with its
// privileges: <instead>, or pass --allow-superuser".
Result<void> refuseSuperuser(const RoleInfo& role, bool allowed, std::string_view instead);

// pg_restore --jobs N opens at most N connections at once (its leader closes its own before the
// workers start). The N that fits `room` once the caller keeps `held` more open beside pg_restore:
// `asked` when given, else `cpus` capped there. Errors, with `where` such as "in database x":
// "--jobs 8 is more than the 3 connections the server allows this role in database x now
// (database connection limit 4, 1 in use)", or "... allows this role no further connection ...".
Result<int> fittingJobs(std::optional<int> asked, int cpus, const ConnectionRoom& room, int held,
                        std::string_view where);

// pg_restore --exit-on-error --no-owner --no-password --jobs N into the database that `target`
// is connected to (emptied first by the caller where a restore is redone), reading the archive open as
// `archive`. The connection's options, secrets included, reach it in a service file in memory that it
// inherits as descriptor 4, so none stands in its arguments or environment. Errors: "pg_restore: <exit
// error>: <its output>", or serviceFileText's.
// With `latest`: pg_restore runs with --verbose, and `latest` hears its latest whole line (without
// the "pg_restore: " in front) as it comes and about four times a second while none does; the
// lines that --verbose adds are left out of the error, which reads as it would without them.
// With `part`: only the entries of its --use-list file (inherited as descriptor 5), and with
// `singleTransaction` all of them in one transaction (--single-transaction, no --jobs), so that a
// failure leaves nothing of them behind.
using LatestLineFn = std::function<void(std::string_view latest)>;
struct PgRestorePart {
    const Fd* list = nullptr;
    bool singleTransaction = false;
    bool owners = false;  // without --no-owner: each object gets the owner the archive names
};
Result<void> runPgRestore(const Fd& archive, const PgConnection& target, int jobs,
                          const LatestLineFn& latest = {}, const PgRestorePart& part = {});

// pg_restore's output less the lines that --verbose adds: a line "pg_restore: <text>" whose text
// carries no level ("error: ", "warning: ", "detail: ", "hint: ") is one. Other lines stay as
// they are, in order.
std::string withoutVerboseLines(std::string_view output);

}  // namespace velkaro
