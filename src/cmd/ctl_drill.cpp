// drill: prove that an archive restores, in a throwaway database that is checked and dropped.
#include <cstdio>
#include <memory>
#include <string>

#include "cmd/ctl_commands.h"
#include "config/dburl.h"
#include "config/settings.h"
#include "render/drill.h"
#include "restore/check_sql.h"
#include "restore/drill.h"
#include "sys/host.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// What the command line asked of drill. An empty `jobs` is passed on as it is, which leaves the
// number to the drill; an empty `checkSql` means no statements of the operator's own.
struct DrillCommand {
    std::optional<std::string> archive;
    bool latest = false;
    std::string server;
    std::optional<std::string> checkSql;
    std::optional<int> jobs;
    bool keep = false;
    bool json = false;
    std::optional<std::string> textfile;
    bool allowSuperuser = false;
    bool remote = false;
    bool allowUnsigned = false;
};

// Everything that can refuse the command line comes before drill(), so a wrong option costs no
// restore. After it the order matters: wipe the progress line, print warnings, write the textfile,
// honour a stop request, then print the result.
int runDrill(const CtlContext& ctx, const DrillCommand& command) {
    // `latest` is read only here: without an ARCHIVE the call below is the same whether --latest
    // was given or not, which makes it the default.
    if (command.archive && command.latest) return usageError("drill: name one ARCHIVE or --latest, not both");
    // Needed only for the textfile, but read now, so that a wrong setting is refused before a long
    // restore and not after it.
    auto instance = instanceNameSetting();
    if (!instance) return usageError("drill: " + instance.error().text);
    auto conn = pgConnWithoutPassword(command.server);
    if (!conn)
        return usageError("drill: --server (or VELKARO_DRILL_URL) must be a PostgreSQL URL with a host: " +
                          urlRefusedBecause(trimSpace(command.server)));
    auto source =
        archiveSource(ctx, "drill", command.remote, command.archive, nullptr, command.allowUnsigned);
    if (!source) return refuseWith(source.error());
    DrillOptions options{.source = std::move(*source),
                         .connString = conn->connString,
                         .password = conn->password,
                         .checkSql = {},
                         .keep = command.keep,
                         .jobs = command.jobs,
                         .allowSuperuser = command.allowSuperuser,
                         .progress = {}};
    // The progress callback is given this object by reference, so it has to outlive the call of
    // drill(). When standard error is no terminal, `progress` stays empty.
    ProgressLine display = ProgressLine::onStandardError();
    if (display.terminal) options.progress = showing(display, "drill");
    // The file is loaded before the drill starts: one that cannot be used ends with status 2 and
    // no database made.
    if (command.checkSql) {
        auto statements = loadCheckSql(*command.checkSql);
        if (!statements) return usageError("drill: --check-sql " + statements.error().text);
        options.checkSql = std::move(*statements);
    }

    const DrillResult result = drill(options);
    display.wipe();
    for (const std::string& warning : result.warnings)
        writeErrorLine("drill: warning: " + warning);
    int status = result.ok ? 0 : 1;
    // Written for a failed drill as well as a good one, and before the stop request is looked at,
    // so a monitor sees each outcome. A textfile that cannot be written turns the status of a good
    // drill from 0 into 1, though its result is still printed.
    if (command.textfile) {
        if (auto written = writeDrillTextfile(*command.textfile, result, *instance); !written) {
            writeErrorLine("drill: " + written.error().text);
            status = 1;
        }
    }
    // Stopped on request: the database is dropped; end as the signal would have.
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    // With --json the object goes to standard output whether the drill passed or not, and a
    // failure adds its report on standard error. Without it, a failed drill leaves standard output
    // empty.
    if (command.json) writeOut(drillJson(result));
    if (result.ok && !command.json) writeOut(drillLine(result));
    if (!result.ok) (void)std::fputs(drillReport(result).c_str(), stderr);  // several lines
    return status;
}

}  // namespace

void addDrillCommand(CLI::App& app, CtlContext& ctx) {
    auto drillCommand = std::make_shared<DrillCommand>();
    CLI::App* drill = app.add_subcommand("drill",
                                         "Prove that an archive restores: restore it into a "
                                         "throwaway database, check it, drop it");
    drill->add_option("ARCHIVE", drillCommand->archive,
                      "Archive name in the backup directory, or a path to it");
    drill->add_flag("--latest", drillCommand->latest,
                    "The newest archive whose manifest matches it (the default)");
    // The environment variable satisfies `required` too, and a --server on the command line wins
    // over it.
    drill
        ->add_option("--server", drillCommand->server,
                     "URL of a database on the server where drills may create databases")
        ->envname("VELKARO_DRILL_URL")
        ->required();
    drill->add_option("--check-sql", drillCommand->checkSql,
                      "File of statements that must each return one true value");
    // From 1 to 1024: "0" and "1025" are refused while parsing, before runDrill is called.
    drill
        ->add_option("--jobs", drillCommand->jobs,
                     "pg_restore jobs (default: the number of CPUs, at most the connections the server "
                     "allows the role now, less the drill's own)")
        ->check(countIn(1, kMaxJobs));
    drill->add_flag("--keep", drillCommand->keep, "Keep the drill's database for a look");
    drill->add_flag("--allow-superuser", drillCommand->allowSuperuser,
                    "Drill as a superuser all the same: the archive's SQL then runs with every privilege");
    drill->add_flag("--remote", drillCommand->remote,
                    "Take the archive from the remote store: fetched, decrypted and verified first");
    addAllowUnsigned(drill, drillCommand->allowUnsigned);
    drill->add_flag("--json", drillCommand->json, "Print the result as JSON");
    drill->add_option("--textfile", drillCommand->textfile, "Write node_exporter metrics to this file");
    onChosen(drill, ctx, drillCommand, runDrill);
}

}  // namespace velkaro
