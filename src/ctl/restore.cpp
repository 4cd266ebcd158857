#include "ctl/restore.h"

#include <chrono>

#include "ctl/archive_check.h"
#include "ctl/toc.h"
#include "ctl/tool_env.h"
#include "pg/connection.h"
#include "pg/database.h"
#include "sys/child.h"
#include "sys/fs.h"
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

Result<void> runPgRestore(const Fd& archive, const PgConnection& target, int jobs, bool clean) {
    const Fd service = VELKARO_TRY(memoryFile("pg_service.conf", VELKARO_TRY(serviceFileText(target))));
    std::vector<std::string> args = {"pg_restore", "--exit-on-error", "--no-owner", "--no-password",
                                     "--jobs=" + std::to_string(jobs)};
    if (clean) {
        args.emplace_back("--clean");
        args.emplace_back("--if-exists");
    }
    args.push_back("--dbname=service=" + std::string(kServiceName));
    args.emplace_back(kInheritedArchive);
    std::vector<std::string> env = toolEnvironment();
    // Each of its --jobs processes opens the file anew by this name, as its own descriptor 4.
    env.emplace_back("PGSERVICEFILE=/proc/self/fd/4");
    return runTool("pg_restore", "pg_restore", args, env, {archive.get(), service.get()});
}

Result<restoreResult> restore(const restoreOptions& options) {
    const auto started = std::chrono::steady_clock::now();
    const VerifiedChoice chosen =
        VELKARO_TRY(chooseVerifiedArchive(options.dir, options.archive, options.passedOver));
    const chosenArchive& archive = chosen.archive;
    const VerifiedArchive& verified = chosen.verified;
    const std::vector<std::string> tables = VELKARO_TRY(archiveTableEntries(verified.fd));

    const PgConnection conn = VELKARO_TRY(connectDatabase(options.connString, options.password));
    VELKARO_TRY(checkTarget(options, conn));
    // From here a stop request stops pg_restore and ends the process by the same signal.
    deferTermination();
    VELKARO_TRY(runPgRestore(verified.fd, conn, options.jobs, options.clean));
    VELKARO_TRY(checkTermination());

    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    return restoreResult{archive.path, options.shown, static_cast<std::int64_t>(tables.size()), took.count()};
}

}  // namespace velkaro
