// The subcommands that talk to a server: restore, drill.
#include <cstdio>
#include <memory>
#include <string>

#include "cmd/ctl_commands.h"
#include "config/dburl.h"
#include "ctl/check_sql.h"
#include "ctl/drill.h"
#include "ctl/drill_render.h"
#include "ctl/restore.h"
#include "sys/host.h"
#include "sys/signals.h"

namespace velkaro {
namespace {

void writeTo(std::FILE* stream, const std::string& text) {
    (void)std::fwrite(text.data(), 1, text.size(), stream);
    (void)std::fflush(stream);
}

int usageError(const std::string& text) {
    writeTo(stderr, "velkaro-backupctl: " + text + "\n");
    return 2;
}

struct RestoreArgs {
    std::optional<std::string> archive;
    bool latest = false;
    std::string target;
    std::optional<int> jobs;
    bool clean = false;
    std::optional<std::string> confirm;
    bool json = false;
};

struct DrillArgs {
    std::optional<std::string> archive;
    bool latest = false;
    std::string server;
    std::optional<std::string> checkSql;
    std::optional<int> jobs;
    bool keep = false;
    bool json = false;
    std::optional<std::string> textfile;
    bool allowSuperuser = false;
};

int runRestore(const RestoreArgs& args, const CtlContext& ctx) {
    if (args.archive.has_value() == args.latest) return usageError("restore: name one ARCHIVE or --latest");
    auto conn = pgConnWithoutPassword(args.target);
    if (!conn)
        return usageError("restore: --target (or VELKARO_RESTORE_URL) must be a PostgreSQL URL with a host");
    const RestoreOptions options{
        ctx.dir,
        args.archive,
        conn->connString,
        conn->password,
        args.jobs.value_or(cpuCount()),
        args.clean,
        args.confirm,
        conn->shown,
        [](const std::string& line) { writeErrorLine("restore --latest: " + line); }};
    auto result = restore(options);
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    if (!result) {
        if (args.json) writeTo(stdout, restoreErrorJson(result.error().text));
        writeTo(stderr, "velkaro-backupctl: restore failed: " + result.error().text + "\n");
        return 1;
    }
    writeTo(stdout, args.json ? restoreJson(*result) : restoreLine(*result));
    return 0;
}

int runDrill(const DrillArgs& args, const CtlContext& ctx) {
    if (args.archive && args.latest) return usageError("drill: name one ARCHIVE or --latest, not both");
    auto conn = pgConnWithoutPassword(args.server);
    if (!conn)
        return usageError("drill: --server (or VELKARO_DRILL_URL) must be a PostgreSQL URL with a host");
    DrillOptions options{ctx.dir,
                         args.archive,
                         conn->connString,
                         conn->password,
                         {},
                         args.keep,
                         args.jobs.value_or(cpuCount()),
                         args.allowSuperuser};
    if (args.checkSql) {
        auto statements = loadCheckSql(*args.checkSql);
        if (!statements) return usageError("drill: --check-sql " + statements.error().text);
        options.checkSql = std::move(*statements);
    }

    const DrillResult result = drill(options);
    for (const std::string& warning : result.warnings)
        writeTo(stderr, "velkaro-backupctl: drill: warning: " + warning + "\n");
    int status = result.ok ? 0 : 1;
    if (args.textfile) {
        if (auto written = writeDrillTextfile(*args.textfile, result); !written) {
            writeTo(stderr, "velkaro-backupctl: drill: " + written.error().text + "\n");
            status = 1;
        }
    }
    // Stopped on request: the database is dropped; end as the signal would have.
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    if (args.json) writeTo(stdout, drillJson(result));
    if (result.ok && !args.json) writeTo(stdout, drillLine(result));
    if (!result.ok) writeTo(stderr, drillReport(result));
    return status;
}

}  // namespace

void addRestoreCommands(CLI::App& app, CtlContext& ctx) {
    auto rargs = std::make_shared<RestoreArgs>();
    CLI::App* restore =
        app.add_subcommand("restore", "Restore a verified archive into an existing empty database");
    restore->add_option("ARCHIVE", rargs->archive, "Archive name in the backup directory, or a path to it");
    restore->add_flag(
        "--latest", rargs->latest,
        "The newest archive that passes verification; each newer one is named on standard error");
    restore->add_option("--target", rargs->target, "URL of the target database")
        ->envname("VELKARO_RESTORE_URL")
        ->required();
    restore->add_option("--jobs", rargs->jobs, "pg_restore jobs (default: the number of CPUs)")
        ->check(countIn(1, kMaxJobs));
    CLI::Option* clean =
        restore->add_flag("--clean", rargs->clean, "Drop what the archive creates, then create it");
    restore->add_option("--confirm", rargs->confirm, "The target database's name, required with --clean")
        ->needs(clean);
    restore->add_flag("--json", rargs->json, "Print the result as JSON");
    restore->callback([rargs, &ctx] { ctx.run = [rargs, &ctx] { return runRestore(*rargs, ctx); }; });

    auto dargs = std::make_shared<DrillArgs>();
    CLI::App* drill = app.add_subcommand("drill",
                                         "Prove that an archive restores: restore it into a "
                                         "throwaway database, check it, drop it");
    drill->add_option("ARCHIVE", dargs->archive, "Archive name in the backup directory, or a path to it");
    drill->add_flag("--latest", dargs->latest, "The newest archive whose manifest matches it (the default)");
    drill
        ->add_option("--server", dargs->server,
                     "URL of a database on the server where drills may create databases")
        ->envname("VELKARO_DRILL_URL")
        ->required();
    drill->add_option("--check-sql", dargs->checkSql,
                      "File of statements that must each return one true value");
    drill->add_option("--jobs", dargs->jobs, "pg_restore jobs (default: the number of CPUs)")
        ->check(countIn(1, kMaxJobs));
    drill->add_flag("--keep", dargs->keep, "Keep the drill's database for a look");
    drill->add_flag("--allow-superuser", dargs->allowSuperuser,
                    "Drill as a superuser all the same: the archive's SQL then runs with every privilege");
    drill->add_flag("--json", dargs->json, "Print the result as JSON");
    drill->add_option("--textfile", dargs->textfile, "Write node_exporter metrics to this file");
    drill->callback([dargs, &ctx] { ctx.run = [dargs, &ctx] { return runDrill(*dargs, ctx); }; });
}

}  // namespace velkaro
