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
    const chosenArchive archive =
        VELKARO_TRY(chooseVerifiedArchive(options.dir, options.archive, options.passedOver)).archive;
    const std::vector<std::string> tables = VELKARO_TRY(archiveTableEntries(archive.path));

    const PgConnection conn = VELKARO_TRY(connectDatabase(options.connString, options.password));
    VELKARO_TRY(checkTarget(options, conn));
    // From here a stop request stops pg_restore and ends the process by the same signal.
    deferTermination();
    VELKARO_TRY(
        runPgRestore(archive.path, options.connString, options.password, options.jobs, options.clean));
    VELKARO_TRY(checkTermination());

    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    return restoreResult{archive.path, options.connString, static_cast<std::int64_t>(tables.size()),
                         took.count()};
}

}  // namespace velkaro
