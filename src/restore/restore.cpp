/*
 * Restores a verified archive into an existing database by running pg_restore as a child process.
 * The restore function first takes the archive, connects, checks the role and the target, and
 * settles the job count and the owners; only then does it change anything. Its connection serves
 * those checks, is given up to replaceWithEmpty under --clean and is then opened again, because
 * pg_restore's connection options are read from it. With progress asked for, pg_restore's output
 * passes through LatestLine to the callback, and on failure through withoutVerboseLines into the
 * error.
 */
#include "restore/restore.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "archives/archive_check.h"
#include "pg/connection.h"
#include "pg/database.h"
#include "pg/tool_env.h"
#include "restore/owners.h"
#include "restore/toc.h"
#include "sys/child.h"
#include "sys/fs.h"
#include "sys/host.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// How many of the objects that make a target not empty the refusal names.
constexpr int kObjectsNamed = 5;

Result<void> checkTarget(const RestoreOptions& options, const PgConnection& conn) {
    const std::string name = connectedDatabase(conn);
    if (options.clean) {
        // The name comes from the live connection. An absent --confirm compares unequal to every
        // name, so it is refused like a wrong one.
        if (options.confirm != name)
            return fail("--clean drops database " + name +
                        " and creates it again empty, losing everything written to it since the backup: "
                        "refused without --confirm " +
                        name);
        return {};
    }
    // One object more than the text names is asked for, so that a sixth tells there are others:
    // with 6 found, five are named and ", ..." follows.
    const std::vector<std::string> objects = VELKARO_TRY(userObjects(conn, kObjectsNamed + 1));
    if (objects.empty()) return {};
    std::string text = "database " + name + " is not empty: it holds ";
    for (std::size_t i = 0; i < objects.size() && i < kObjectsNamed; ++i)
        text += (i == 0 ? "" : ", ") + objects[i];
    if (objects.size() > kObjectsNamed) text += ", ...";
    return fail(text +
                " (restore into an empty database, or prove the archive with drill; --clean --confirm " +
                name +
                " drops the whole database and creates it again, losing everything written to it since "
                "the backup)");
}

// --clean: the target made again, empty and as it was (owner, encoding, locale, grants,
// settings), through a database server-side "velkaro_clean_<oid>" that takes the target's name
// once the target is dropped; a failure before the drop leaves the target as it was. An empty
// database, rather than pg_restore --clean, because pg_restore's drops fail on partitions.
Result<void> replaceWithEmpty(const RestoreOptions& options, PgConnection target) {
    const std::string name = connectedDatabase(target);
    const PgRows oid = VELKARO_TRY(runStatement(
        target, "read database", "SELECT oid FROM pg_database WHERE datname = current_database()"));
    const std::optional<std::string> oidText = oid.rows.size() == 1 ? oid.rows[0][0] : std::nullopt;
    if (!oidText) return fail("read database: no oid for database " + name);
    // A database's oid is unique in its cluster, so two targets cannot share a temporary name: oid
    // 16401 gives velkaro_clean_16401.
    const std::string temporary = "velkaro_clean_" + *oidText;
    // The recipe is read through the target's own connection, so this must come before the reset
    // below.
    const DatabaseRecipe recipe = VELKARO_TRY(recipeForDatabase(target, temporary));
    target.reset();  // the drop waits for no session of ours

    // Any other database of the server will do: the target cannot be dropped from inside.
    auto admin = connectDatabase(options.connString, options.password, "postgres");
    if (!admin) admin = connectDatabase(options.connString, options.password, "template1");
    if (!admin) return std::unexpected(std::move(admin).error());
    VELKARO_TRY(runStatement(*admin, "--clean: create database " + temporary, recipe.create));
    // A lambda, so that a failing VELKARO_TRY inside ends only the preparation and the cleanup
    // below still runs. The drop of the target is its last statement: whenever it fails, the
    // target has not been dropped.
    const auto prepared = [&]() -> Result<void> {
        for (const std::string& sql : recipe.alter)
            VELKARO_TRY(runStatement(*admin, "--clean: database " + temporary, sql));
        for (const auto& [setting, value] : recipe.settings)
            VELKARO_TRY(setDatabaseConfig(*admin, temporary, setting, value));
        const std::string quoted = VELKARO_TRY(quoteIdentifier(*admin, name));
        // Without FORCE: sessions of others on the target make this fail, and they stay.
        VELKARO_TRY(runStatement(*admin, "--clean: drop database " + name, "DROP DATABASE " + quoted));
        return {};
    }();
    // The result of dropping the temporary database is ignored, so that the caller hears the error
    // that stopped the preparation.
    if (!prepared) {
        (void)dropDatabase(*admin, temporary);
        return std::unexpected(prepared.error());
    }
    // The target is already gone here, so the replacement is kept on failure and the message names
    // it for the operator to find.
    if (auto renamed = renameDatabase(*admin, temporary, name); !renamed)
        return fail("--clean: database " + name + " was dropped, and its empty replacement " + temporary +
                    " could not take its name: " + renamed.error().text);
    return {};
}

constexpr std::string_view kToolPrefix = "pg_restore: ";

// The latest whole line of pg_restore's output, handed on at most ten times a second.
struct LatestLine {
    // The rest of a longer line is discarded up to its newline, which bounds the memory that one
    // endless line can take.
    static constexpr std::size_t kLongest = 1024;  // of a line kept; a progress line is shorter
    const LatestLineFn& tell;
    std::string partial;
    std::string last;
    std::chrono::steady_clock::time_point told;

    // A piece may end in the middle of a line, so the rest waits in `partial`: "pg_restore: crea"
    // and then "ting TABLE a\n" make one line. A piece without a newline still repeats `last` once
    // 100 ms have passed, which keeps the elapsed time moving.
    void add(std::string_view piece) {
        for (const char c : piece) {
            if (c != '\n') {
                if (partial.size() < kLongest) partial += c;
                continue;
            }
            // An empty line leaves `last` as it was. After the swap `partial` holds the previous
            // line, so it must be cleared.
            if (!partial.empty()) last.swap(partial);
            partial.clear();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - told < std::chrono::milliseconds(100)) return;
        told = now;
        // The view points into `last`, which a later piece may overwrite, so the listener must not
        // keep it.
        tell(std::string_view(last).substr(last.starts_with(kToolPrefix) ? kToolPrefix.size() : 0));
    }
};

}  // namespace

Result<void> refuseSuperuser(const RoleInfo& role, bool allowed, std::string_view instead) {
    if (!role.superuser || allowed) return {};
    return fail("role " + role.name +
                " is a superuser, and restoring runs the archive's SQL with its privileges: " +
                std::string(instead) + ", or pass --allow-superuser");
}

// With room for 3 connections and 1 held, 2 are free: 8 CPUs give 2 jobs, while an explicit
// request for 4 is refused rather than lowered.
Result<int> fittingJobs(std::optional<int> asked, int cpus, const ConnectionRoom& room, int held,
                        std::string_view where) {
    const int free = room.connections - held;
    std::string bound = room.bound;
    if (held > 0) bound += "; " + std::to_string(held) + " more kept open beside pg_restore";
    // This must come before the clamp, whose upper bound may not be below its lower bound of 1.
    if (free < 1)
        return fail("the server allows this role no further connection " + std::string(where) + " now (" +
                    bound + "), and pg_restore needs one");
    if (!asked) return std::clamp(cpus, 1, free);
    if (*asked > free)
        return fail("--jobs " + std::to_string(*asked) + " is more than the " + std::to_string(free) +
                    (free == 1 ? " connection" : " connections") + " the server allows this role " +
                    std::string(where) + " now (" + bound + ")");
    return *asked;
}

std::string withoutVerboseLines(std::string_view output) {
    constexpr std::array<std::string_view, 4> kLevels = {"error: ", "warning: ", "detail: ", "hint: "};
    std::string kept;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        // The min keeps substr from throwing on a line shorter than the prefix.
        const std::string_view text = line.substr(std::min(kToolPrefix.size(), line.size()));
        // "pg_restore: creating TABLE a" is dropped and "pg_restore: error: x" kept. A line
        // without the prefix, such as the continuation of a server message, is kept too.
        const bool verbose =
            line.starts_with(kToolPrefix) &&
            std::ranges::none_of(kLevels, [&](std::string_view l) { return text.starts_with(l); });
        if (verbose) continue;
        kept.append(line);
        // A last line that had no newline gets none.
        if (end != std::string_view::npos) kept += '\n';
    }
    return kept;
}

Result<void> runPgRestore(const Fd& archive, const PgConnection& target, int jobs, const LatestLineFn& latest,
                          const PgRestorePart& part) {
    const std::string serviceText = VELKARO_TRY(serviceFileText(target));
    // The descriptor must stay open until pg_restore has ended, so it is held in this function's
    // scope.
    const Fd service = VELKARO_TRY(memoryFile("pg_service.conf", serviceText));
    std::vector<std::string> args = {"pg_restore", "--exit-on-error"};
    if (!part.owners) args.emplace_back("--no-owner");
    args.emplace_back("--no-password");
    // pg_restore does not accept --single-transaction together with several jobs, so just one of
    // the two is passed and `jobs` is then ignored.
    args.push_back(part.singleTransaction ? "--single-transaction" : "--jobs=" + std::to_string(jobs));
    // The order fixes the numbers the child sees: the service file second, as 4, and the list
    // third, as 5. The /proc/self/fd paths in this function depend on it.
    std::vector<int> inherit = {archive.get(), service.get()};
    if (part.list) {
        args.emplace_back("--use-list=/proc/self/fd/5");
        inherit.push_back(part.list->get());
    }
    if (latest) args.emplace_back("--verbose");
    args.push_back("--dbname=service=" + std::string(kServiceName));
    args.emplace_back(kInheritedArchive);
    std::vector<std::string> env = toolEnvironment();
    // Each of its --jobs processes opens the file anew by this name, as its own descriptor 4.
    env.emplace_back("PGSERVICEFILE=/proc/self/fd/4");
    if (!latest) return runTool("pg_restore", "pg_restore", args, env, inherit);

    LatestLine lines{latest, {}, {}, {}};
    ChildRun run = runChild("pg_restore", args, env, inherit, -1,
                            [&lines](std::string_view piece) { lines.add(piece); });
    if (run.outcome) return {};
    return std::unexpected(
        wrap("pg_restore", std::move(run.outcome).error(), trimSpace(withoutVerboseLines(run.output))));
}

Result<RestoreResult> restore(const RestoreOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    const auto tell = [&](std::string_view phase, std::string_view latest = {}) {
        if (!options.progress) return;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        options.progress({phase, took.count(), latest});
    };
    tell("verifying");
    std::string name;
    const SourcedArchive archive = VELKARO_TRY(options.source.take(name));
    const VerifiedArchive& verified = archive.verified;
    // Read before connecting, so an archive whose listing fails is reported without the target
    // being touched.
    const std::vector<std::string> tables = VELKARO_TRY(archiveTableEntries(verified.fd));

    tell("connecting");
    PgConnection conn = VELKARO_TRY(connectDatabase(options.connString, options.password));
    const RoleInfo role = VELKARO_TRY(currentRole(conn));
    VELKARO_TRY(
        refuseSuperuser(role, options.allowSuperuser, "restore as the database's owner without SUPERUSER"));
    VELKARO_TRY(checkTarget(options, conn));
    // This connection stays open while pg_restore runs (it is made again after --clean, which
    // keeps the database's limit), and it is counted among those in use.
    const std::string database = connectedDatabase(conn);
    // The limits and the job count are settled before --clean drops anything, so a --jobs that is
    // too high leaves the target whole.
    const ConnectionLimits limits = VELKARO_TRY(readConnectionLimits(conn, database));
    const int jobs = VELKARO_TRY(
        fittingJobs(options.jobs, cpuCount(), connectionRoom(limits), 0, "in database " + database));
    // Planned while the target is still untouched, since a missing role must refuse the restore
    // before --clean. Either option engages the plan, so --create-roles alone also keeps the
    // owners.
    std::optional<OwnersPlan> owners;
    if (options.owners || options.createRoles)
        owners = VELKARO_TRY(planOwners(verified.fd, verified.roles, conn, options.createRoles));
    if (options.clean) {
        tell("emptying the target");
        VELKARO_TRY(replaceWithEmpty(options, std::move(conn)));
        // pg_restore takes its connection's options from a live connection to the new target.
        conn = VELKARO_TRY(connectDatabase(options.connString, options.password));
    }
    // From here a stop request stops pg_restore and ends the process by the same signal.
    deferTermination();
    RestoreResult result;
    // The roles must exist before pg_restore runs, because it gives objects to them by name and
    // stops at the first error.
    if (owners && !owners->missing.empty()) {
        tell("creating roles");
        result.createdRoles = VELKARO_TRY(createMissingRoles(conn, *owners));
    }
    tell("restoring");
    LatestLineFn latest;
    // Left empty without a progress callback, in which case pg_restore runs without --verbose.
    if (options.progress) latest = [&tell](std::string_view line) { tell("restoring", line); };
    VELKARO_TRY(runPgRestore(verified.fd, conn, jobs, latest, {.owners = owners.has_value()}));
    // Grants need their objects to exist, so they follow pg_restore. A failure here is returned
    // with the restored objects left in place.
    if (owners) {
        tell("applying privileges");
        VELKARO_TRY(applyPrivileges(*owners, conn));
    }
    VELKARO_TRY(checkTermination());

    // Counted from before the verification, and includes the time spent on privileges.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    result.archive = archive.location;
    result.target = options.shown;
    result.tables = static_cast<std::int64_t>(tables.size());
    result.seconds = took.count();
    result.owners = owners.has_value();
    return result;
}

}  // namespace velkaro
