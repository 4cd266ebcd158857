#include "restore/drill.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "archives/archive_source.h"
#include "pg/connection.h"
#include "pg/connection_room.h"
#include "pg/database.h"
#include "restore/restore.h"
#include "restore/toc.h"
#include "sys/host.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {
namespace {

constexpr std::string_view kPrefix = "velkaro_drill_";
constexpr std::int64_t kStaleSeconds = std::int64_t{24} * 60 * 60;
constexpr unsigned int kBoolOid = 16;  // pg_type.oid of boolean

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Names the phase that begins, or pg_restore's latest line while it restores.
struct PhaseTeller {
    const DrillOptions& options;
    Clock::time_point started;
    void operator()(std::string_view phase, std::string_view latest = {}) const {
        if (options.progress) options.progress({phase, since(started), latest});
    }
};

void addCheck(DrillResult& result, std::string name, bool ok, std::string detail) {
    result.checks.push_back({std::move(name), ok, std::move(detail)});
}

std::string qualified(const TableName& table) {
    return table.schema + "." + table.name;
}

// One line of the statement, for the check's name.
std::string collapsed(std::string_view text) {
    std::string out;
    for (const std::string_view word : splitFields(text))
        out += (out.empty() ? "" : " ") + std::string(word);
    return out;
}

void sweep(const PgConnection& admin, DrillResult& result) {
    auto names = listDatabases(admin);
    if (!names) {
        addCheck(result, "sweep", false, names.error().text);
        return;
    }
    const Instant now = wallClockNow();
    std::vector<std::string> dropped;
    for (const std::string& name : *names) {
        if (!isStaleDrillDatabase(name, now)) continue;
        if (auto gone = dropDatabase(admin, name); !gone) {
            addCheck(result, "sweep", false, gone.error().text);
            return;
        }
        dropped.push_back(name);
    }
    std::string detail = dropped.empty() ? "no database of a killed drill is older than 24 hours"
                                         : "dropped databases of killed drills:";
    for (const std::string& name : dropped)
        detail += " " + name;
    addCheck(result, "sweep", true, std::move(detail));
}

// One statement alone (the extended protocol refuses two), in a read-only transaction that is
// rolled back, so that not even a SET or set_config() carries over to the next statement.
Result<PgRows> runReadOnly(const PgConnection& conn, const std::string& sql) {
    VELKARO_TRY(runStatement(conn, "check", "BEGIN READ ONLY"));
    auto rows = runStatement(conn, "check", sql);
    // A COMMIT or ROLLBACK among the statements ends the transaction early: the server only warns.
    VELKARO_TRY(runStatement(conn, "check", "ROLLBACK"));
    return rows;
}

// A value of a check's result as its detail shows it: booleans as true and false, on one line
// and cut short, since a check may return any text.
std::string shownValue(const std::optional<std::string>& value, unsigned int type) {
    constexpr std::size_t kLongest = 60;
    if (!value) return "null";
    if (type == kBoolOid) return *value == "t" ? "true" : "false";
    std::string line = foldLines(*value, " ");
    if (line.size() > kLongest) line = line.substr(0, kLongest) + "...";
    return line;
}

// The check of one --check-sql statement: one row of one boolean column, and it is true. A
// failure says what was expected and what came, the values of the first row included.
void checkStatement(const PgConnection& conn, const std::string& sql, DrillResult& result) {
    auto rows = runReadOnly(conn, sql);
    std::string name = collapsed(sql);
    if (!rows) {
        addCheck(result, std::move(name), false, rows.error().text);
        return;
    }
    if (rows->types.size() != 1 || rows->types[0] != kBoolOid) {
        std::string detail =
            "expected one boolean column, got " + counted(rows->types.size(), "column", "columns");
        if (!rows->rows.empty() && !rows->types.empty()) {
            std::vector<std::string> values;
            values.reserve(rows->types.size());
            for (std::size_t i = 0; i < rows->types.size(); ++i)
                values.push_back(shownValue(rows->rows[0][i], rows->types[i]));
            detail += ": " + joined(values, ", ") + (rows->rows.size() > 1 ? "; ..." : "");
        }
        addCheck(result, std::move(name), false, std::move(detail));
    } else if (rows->rows.size() != 1) {
        addCheck(result, std::move(name), false,
                 "expected one row, got " + counted(rows->rows.size(), "row", "rows"));
    } else {
        const std::optional<std::string>& value = rows->rows[0][0];
        const std::string shown = shownValue(value, kBoolOid);
        addCheck(result, std::move(name), value == "t", value == "t" ? shown : "expected true, got " + shown);
    }
}

// Every table of the archive is there, with its rows counted; then the operator's statements.
void checkDatabase(const PgConnection& conn, const std::vector<std::string>& entries,
                   const DrillOptions& options, DrillResult& result) {
    auto existing = listTables(conn);
    if (!existing) {
        addCheck(result, "tables", false, existing.error().text);
        return;
    }
    // Matched against the catalog, whose names are exact: the listing prints line breaks as spaces.
    const auto [found, unmatched] = matchTables(entries, *existing);
    std::string missing;
    for (const std::string& entry : unmatched)
        missing += (missing.empty() ? "" : ", ") + qualified(guessTable(entry));
    addCheck(result, "tables", missing.empty(),
             missing.empty() ? "every table of the archive is there (" + std::to_string(entries.size()) + ")"
                             : "missing: " + missing);

    std::int64_t total = 0;
    std::string failed;
    for (const TableName& table : found) {
        if (terminationSignal() != 0) return;
        auto rows = countRows(conn, table);
        if (!rows) {
            failed = rows.error().text;
            break;
        }
        total += *rows;
        result.tables.emplace_back(qualified(table), *rows);
    }
    addCheck(result, "rows", failed.empty(),
             failed.empty()
                 ? "counted " + std::to_string(total) + " in " + std::to_string(found.size()) + " tables"
                 : failed);

    for (const std::string& sql : options.checkSql) {
        if (terminationSignal() != 0) return;
        checkStatement(conn, sql, result);
    }
}

// Restoring runs whatever SQL the archive holds, as this role. A superuser is refused unless
// allowed; what else the role could reach draws a warning. False when the drill must stop.
bool checkRole(const PgConnection& admin, const DrillOptions& options, DrillResult& result) {
    auto role = currentRole(admin);
    if (!role) {
        addCheck(result, "role", false, role.error().text);
        return false;
    }
    if (auto allowed = refuseSuperuser(*role, options.allowSuperuser, "drill as a role with only CREATEDB");
        !allowed) {
        addCheck(result, "role", false, allowed.error().text);
        return false;
    }
    if (role->superuser)
        result.warnings.push_back("drilling as superuser " + role->name +
                                  " (--allow-superuser): the archive's SQL may do anything on this server");
    if (role->createRole && !role->superuser)
        result.warnings.push_back("role " + role->name +
                                  " has CREATEROLE: the archive's SQL could create and change roles");
    std::string others;
    for (const std::string& name : role->databases)
        if (!drillDatabaseTime(name)) others += (others.empty() ? "" : ", ") + name;
    if (!others.empty())
        result.warnings.push_back("role " + role->name + " owns databases other than drill databases (" +
                                  others + "): the archive's SQL could alter or drop them");
    return true;
}

// Drops the drill's database through `admin`, connected again first if the connection was lost
// meanwhile (poolers and firewalls end connections that sit idle through a long restore).
Result<void> dropOwnDatabase(const DrillOptions& options, PgConnection& admin, const std::string& name) {
    if (!checkConnection(admin)) admin = VELKARO_TRY(connectDatabase(options.connString, options.password));
    return dropDatabase(admin, name);
}

struct Verified {
    Fd fd;  // what was verified, and what pg_restore reads
    std::vector<std::string> tableEntries;
};

// The chosen archive, once it matches its manifest, with its table of contents' tables.
Result<Verified> verifiedArchive(const DrillOptions& options, DrillResult& result) {
    SourcedArchive archive = VELKARO_TRY(options.source.take(result.archive));
    VerifiedArchive& checked = archive.verified;
    std::vector<std::string> entries = VELKARO_TRY(archiveTableEntries(checked.fd));
    addCheck(result, "verify", true,
             "size (" + std::to_string(checked.bytes) + " bytes) and SHA-256 match the manifest");
    return Verified{std::move(checked.fd), std::move(entries)};
}

// Restores into the new database `name` and checks it; the caller drops it afterwards.
void restoreAndCheck(const DrillOptions& options, int jobs, const Fd& archive,
                     const std::vector<std::string>& entries, const PhaseTeller& tell, DrillResult& result) {
    tell("restoring");
    auto conn = connectDatabase(options.connString, options.password, result.database);
    if (!conn) {
        addCheck(result, "restore", false, conn.error().text);
        return;
    }
    // Checks only read; a statement that would write is refused rather than run.
    if (auto readOnly = runStatement(*conn, "set read-only", "SET default_transaction_read_only = on");
        !readOnly) {
        addCheck(result, "restore", false, readOnly.error().text);
        return;
    }

    auto start = Clock::now();
    LatestLineFn latest;
    if (options.progress) latest = [&tell](std::string_view line) { tell("restoring", line); };
    auto restored = runPgRestore(archive, *conn, jobs, latest);
    result.seconds.restore = since(start);
    addCheck(result, "restore", bool(restored),
             restored ? "pg_restore --exit-on-error restored the archive" : restored.error().text);
    if (!restored || terminationSignal() != 0) return;

    start = Clock::now();
    tell("checking");
    checkDatabase(*conn, entries, options, result);
    result.seconds.checks = since(start);
}

}  // namespace

std::string drillDatabaseName(const Instant& t, const RandomPart& random) {
    const CivilTime c = toCivilUtc(t);
    char stamp[16];
    (void)std::snprintf(stamp, sizeof stamp, "%04d%02u%02u%02u%02u%02u", c.year, c.month, c.day, c.hour,
                        c.minute, c.second);
    return std::string(kPrefix) + stamp + "_" + lowerHex(std::span(random).first(4));
}

std::optional<Instant> drillDatabaseTime(std::string_view name) {
    if (name.size() != kPrefix.size() + 14 + 1 + 8 || !name.starts_with(kPrefix)) return std::nullopt;
    const std::string_view stamp = name.substr(kPrefix.size(), 14);
    const std::string_view hex = name.substr(kPrefix.size() + 15);
    if (name[kPrefix.size() + 14] != '_') return std::nullopt;
    for (const char c : stamp)
        if (!isAsciiDigit(static_cast<unsigned char>(c))) return std::nullopt;
    for (const char c : hex)
        if (!isAsciiDigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t length) {
        unsigned value = 0;
        for (const char c : stamp.substr(at, length))
            value = value * 10 + static_cast<unsigned>(c - '0');
        return value;
    };
    CivilTime c;
    c.year = static_cast<int>(number(0, 4));
    c.month = number(4, 2);
    c.day = number(6, 2);
    c.hour = number(8, 2);
    c.minute = number(10, 2);
    c.second = number(12, 2);
    if (!isValidDate(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 59)
        return std::nullopt;
    return Instant{toEpochSeconds(c), 0};
}

bool isStaleDrillDatabase(std::string_view name, const Instant& now) {
    const std::optional<Instant> dated = drillDatabaseTime(name);
    return dated && saturatingNanosBetween(now, *dated) > kStaleSeconds * 1'000'000'000;
}

DrillResult drill(const DrillOptions& options) {
    const auto started = Clock::now();
    DrillResult result;
    result.source = options.source.origin;
    const auto finish = [&]() -> DrillResult {
        result.seconds.total = since(started);
        result.ended = wallClockNow();
        result.ok = terminationSignal() == 0 && !result.checks.empty() &&
                    std::ranges::all_of(result.checks, [](const DrillCheck& c) { return c.ok; });
        return std::move(result);
    };
    // A stop request from here on is noted; each step looks for it, and pg_restore gets it.
    deferTermination();
    const PhaseTeller tell{options, started};

    tell("connecting");
    auto admin = connectDatabase(options.connString, options.password);
    if (!admin) {
        addCheck(result, "connect", false, admin.error().text);
        return finish();
    }
    if (!checkRole(*admin, options, result)) return finish();
    // The drill's own database has no limit of its own; this connection and the one for the
    // checks stay open while pg_restore runs, and this one is counted among those in use.
    const auto jobs = [&]() -> Result<int> {
        const ConnectionLimits limits = VELKARO_TRY(readConnectionLimits(*admin, std::nullopt));
        return fittingJobs(options.jobs, cpuCount(), connectionRoom(limits), 1, "for a drill's restore");
    }();
    if (!jobs) {
        addCheck(result, "jobs", false, jobs.error().text);
        return finish();
    }
    sweep(*admin, result);

    auto start = Clock::now();
    tell("verifying");
    auto archive = verifiedArchive(options, result);
    result.seconds.verify = since(start);
    if (!archive) {
        addCheck(result, "verify", false, archive.error().text);
        return finish();
    }
    if (terminationSignal() != 0) return finish();

    start = Clock::now();
    tell("creating database");
    result.database = drillDatabaseName(wallClockNow(), secureRandomPart("velkaro-backupctl"));
    auto created = createDatabase(*admin, result.database);
    result.seconds.create = since(start);
    addCheck(result, "create", bool(created), created ? "created " + result.database : created.error().text);
    if (!created) {
        result.database.clear();
        return finish();
    }

    restoreAndCheck(options, *jobs, archive->fd, archive->tableEntries, tell, result);

    if (options.keep) {
        result.kept = true;
        return finish();
    }
    start = Clock::now();
    tell("dropping");
    auto dropped = dropOwnDatabase(options, *admin, result.database);
    result.seconds.drop = since(start);
    result.dropped = bool(dropped);
    addCheck(result, "drop", result.dropped,
             dropped ? "dropped " + result.database
                     : dropped.error().text + "; database " + result.database + " is left behind");
    return finish();
}

}  // namespace velkaro
