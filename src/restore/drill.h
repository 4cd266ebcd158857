// A restore drill: the proof that an archive comes back as a database. It drops what earlier
// drills killed with SIGKILL left behind, takes the archive from its source (the backup directory
// or the remote store) verified against its manifest, creates a database of its own, restores
// into it, checks it, and drops it again.
// Restoring runs the SQL that the archive holds, as the drill's role: a superuser role is refused
// unless allowed, and a role that owns other databases or has CREATEROLE draws a warning. More
// --jobs than the server lets the role open beside the drill's own two connections is refused
// before the sweep, as check "jobs"; by default --jobs is capped there. Each
// check statement runs alone in a read-only transaction that is rolled back.
// It never touches a database it did not create, apart from the sweep: names of exactly the
// form velkaro_drill_<YYYYMMDDHHMMSS, UTC>_<8 lower-case hex> dated more than 24 hours ago.
// Its own database is dropped on every way out (a stop request included) unless `keep` is set.
// A failure is a failed check in the result, never an Error: the report shows every phase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archives/archive_source.h"
#include "restore/progress.h"
#include "sys/clock.h"
#include "sys/secure_random.h"

namespace velkaro {

// "velkaro_drill_<YYYYMMDDHHMMSS>_<8 hex>" from the UTC time of `t` and 4 bytes of `random`.
std::string drillDatabaseName(const Instant& t, const RandomPart& random);

// The time in a name of exactly that form (a real calendar date), or none.
std::optional<Instant> drillDatabaseTime(std::string_view name);

// A name of that form dated more than 24 hours before `now`; a name dated later stays.
bool isStaleDrillDatabase(std::string_view name, const Instant& now);

struct DrillOptions {
    ArchiveSource source;    // the archive; by default the newest whose state is ok
    std::string connString;  // --server without its password
    std::string password;
    std::vector<std::string> checkSql;  // statements that must each return one true value
    bool keep = false;
    // pg_restore's jobs; by default the CPU count, capped by the connections the server allows.
    std::optional<int> jobs;
    bool allowSuperuser = false;  // drill as a superuser all the same
    // When given: hears each phase (connecting, verifying, creating database, restoring, checking,
    // dropping) and, while restoring, pg_restore's latest line (as RestoreOptions::progress).
    RestoreProgressFn progress;
};

struct DrillCheck {
    std::string name;
    bool ok = false;
    std::string detail;
};

struct DrillSeconds {
    double verify = 0, create = 0, restore = 0, checks = 0, drop = 0, total = 0;
};

struct DrillResult {
    std::string archive;                          // its name; empty when none could be chosen
    ArchiveOrigin source = ArchiveOrigin::local;  // where it was taken from
    std::string database;                         // empty when none was created
    bool ok = false;                              // every check passed and no stop request came
    bool kept = false;                            // the database was left in place (--keep)
    bool dropped = false;                         // the drop of the database succeeded
    std::vector<std::string> warnings;            // about the role: what the archive's SQL could reach
    std::vector<DrillCheck> checks;
    std::vector<std::pair<std::string, std::int64_t>> tables;  // "schema.name" and its rows
    DrillSeconds seconds;
    Instant ended;  // the wall-clock end of the run
};

DrillResult drill(const DrillOptions& options);

}  // namespace velkaro
