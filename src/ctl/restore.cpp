#include "ctl/restore.h"

#include <chrono>

#include "ctl/toc.h"
#include "pg/connection.h"
#include "pg/database.h"
#include "sys/child.h"
#include "sys/signals.h"

namespace velkaro {
namespace {

// How many of the objects that make a target not empty the refusal names.
constexpr int kObjectsNamed = 5;

Result<void> checkTarget(const restoreOptions& options, const PgConnection& conn) {
    const std::string name = connectedDatabase(conn);
    if (options.clean) {
        if (options.confirm != name)
            return fail("--clean drops what the archive creates in database " + name +
                        ": refused without --confirm " + name);
        return {};
    }
    const std::vector<std::string> objects = VELKARO_TRY(userObjects(conn, kObjectsNamed + 1));
    if (objects.empty()) return {};
    std::string text = "database " + name + " is not empty: it holds ";
    for (std::size_t i = 0; i < objects.size() && i < kObjectsNamed; ++i)
        text += (i == 0 ? "" : ", ") + objects[i];
    if (objects.size() > kObjectsNamed) text += ", ...";
    return fail(text +
                " (restore into an empty database, or replace what the archive creates with --clean "
                "--confirm " +
                name + ")");
}

// --clean: the target made again, empty and as it was (owner, encoding, locale, grants,
// settings), through a database server-side "velkaro_clean_<oid>" that takes the target's name
// once the target is dropped; a failure before the drop leaves the target as it was. An empty
// database, rather than pg_restore --clean, because pg_restore's drops fail on partitions.
Result<void> replaceWithEmpty(const restoreOptions& options, PgConnection target) {
    const std::string name = connectedDatabase(target);
    const pgRows oid = VELKARO_TRY(runStatement(
        target, "read database", "SELECT oid FROM pg_database WHERE datname = current_database()"));
    const std::optional<std::string> oidText = oid.rows.size() == 1 ? oid.rows[0][0] : std::nullopt;
    if (!oidText) return fail("read database: no oid for database " + name);
    const std::string temporary = "velkaro_clean_" + *oidText;
    const databaseRecipe recipe = VELKARO_TRY(recipeForDatabase(target, temporary));
    target.reset();  // the drop waits for no session of ours

    // Any other database of the server will do: the target cannot be dropped from inside.
    auto admin = connectDatabase(options.connString, options.password, "postgres");
    if (!admin) admin = connectDatabase(options.connString, options.password, "template1");
    if (!admin) return std::unexpected(std::move(admin).error());
    VELKARO_TRY(runStatement(*admin, "--clean: create database " + temporary, recipe.create));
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
    if (!prepared) {
        (void)dropDatabase(*admin, temporary);
        return std::unexpected(prepared.error());
    }
    if (auto renamed = renameDatabase(*admin, temporary, name); !renamed)
        return fail("--clean: database " + name + " was dropped, and its empty replacement " + temporary +
                    " could not take its name: " + renamed.error().text);
    return {};
}

}  // namespace

Result<void> runPgRestore(const std::string& path, const std::string& dbname, const std::string& password,
                          int jobs, bool clean) {
    std::vector<std::string> args = {"pg_restore", "--exit-on-error", "--no-owner",
                                     "--jobs=" + std::to_string(jobs)};
    if (clean) {
        args.emplace_back("--clean");
        args.emplace_back("--if-exists");
    }
    args.push_back("--dbname=" + dbname);
    args.push_back(path);
    std::vector<std::string> env = processEnvironment();
    if (!password.empty()) env.push_back("PGPASSWORD=" + password);
    return runTool("pg_restore", "pg_restore", args, env);
}

Result<restoreResult> restore(const restoreOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    const chosenArchive archive = VELKARO_TRY(chooseArchive(options.dir, options.archive));
    if (auto verified = verifyArchive(archive); !verified)
        return std::unexpected(std::move(verified).error());
    const std::vector<std::string> tables = VELKARO_TRY(archiveTableEntries(archive.path));

    PgConnection conn = VELKARO_TRY(connectDatabase(options.connString, options.password));
    VELKARO_TRY(checkTarget(options, conn));
    if (options.clean) VELKARO_TRY(replaceWithEmpty(options, std::move(conn)));
    // From here a stop request stops pg_restore and ends the process by the same signal.
    deferTermination();
    VELKARO_TRY(runPgRestore(archive.path, options.connString, options.password, options.jobs, false));
    VELKARO_TRY(checkTermination());

    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    return restoreResult{archive.path, options.connString, static_cast<std::int64_t>(tables.size()),
                         took.count()};
}

}  // namespace velkaro
