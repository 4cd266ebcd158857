// The read-only subcommands: list, verify, check, metrics, config. Each parses its options,
// calls its subcommand in src/ctl, renders the result and returns the exit status; none of them
// changes the backup directory (config --connect creates a probe file there and removes it).
#include <cstdio>
#include <memory>

#include "archives/directory/backup_dir.h"
#include "archives/inventory.h"
#include "cmd/ctl_commands.h"
#include "config/settings.h"
#include "ctl/check.h"
#include "ctl/config.h"
#include "ctl/metrics.h"
#include "ctl/preflight.h"
#include "ctl/verify.h"
#include "render/render.h"
#include "sys/clock.h"
#include "sys/host.h"
#include "sys/path.h"
#include "sys/signals.h"

namespace velkaro {
namespace {

// Turns the read-only subcommands into calls on the archives and exit statuses. addInspectCommands
// binds the options of each to a struct that its run function receives once that subcommand is
// chosen. list, check and metrics go through timeoutOf and openArchives, so one body serves both
// the directory and the remote store; verify gets the same effect from a VerifyRun built for
// either. Work that may run long is preceded by deferTermination and followed by a look at
// terminationSignal, which has to come before any result is reported.
struct ListCommand {
    bool json = false;
    bool remote = false;
    std::string timeout = kRemoteTimeout;
};

// The deadline of a command against the store; the directory takes none.
Result<std::int64_t> timeoutOf(bool remote, const std::string& timeout) {
    // A --timeout given without --remote is never parsed, so even a mistyped one passes unnoticed;
    // openArchives ignores the 0 for a directory.
    if (!remote) return 0;
    auto seconds = parseDuration(timeout);
    if (!seconds) return std::unexpected(wrap("--timeout", seconds.error()));
    return seconds;
}

int runList(const CtlContext& ctx, const ListCommand& command) {
    // Parsed before anything is opened, so a mistyped duration is a usage error and costs no
    // contact with the store.
    auto timeout = timeoutOf(command.remote, command.timeout);
    if (!timeout) return usageError(timeout.error().text);
    auto opened = openArchives(ctx, command.remote, *timeout);
    if (!opened) return refuseWith(opened.error());
    auto inv = opened->store->inventory(wallClockNow(), opened->retention, command.json);
    if (!inv) return refuseWith(inv.error());
    // No retention days and no problem means that none is set, which passes silently. A problem
    // only costs the expiry marks: the listing still follows and the exit status is not changed by
    // it. The prefix tells a bad local variable from a bad setting of the store.
    if (!inv->retentionDays && !inv->retentionProblem.empty())
        writeErrorLine((opened->warnsOfRetention ? "warning: VELKARO_BACKUP_RETENTION_DAYS: "
                                                 : "warning: the store's retention: ") +
                       inv->retentionProblem + "; no archive is marked expired");
    TextSink out{{}, writeOut};
    if (command.json) {
        renderListJson(*inv, out);
    } else {
        renderListTable(*inv, out);
    }
    out.finish();
    // Settings lost or mistyped: the store may say where its archives are.
    if (inv->archives.empty() && inv->orphanManifests.empty()) {
        // Reached only when there are neither archives nor orphan manifests, since either would
        // show that the right place was read. The empty listing is already out by now, so a
        // failure here adds an error line and status 1 to it.
        auto note = opened->store->emptyNote();
        if (!note) {
            writeErrorLine(note.error().text);
            return 1;
        }
        if (!note->text.empty()) writeErrorLine("note: " + note->text);
    }
    return 0;
}

struct VerifyCommand {
    std::vector<std::string> archives;
    std::size_t newest = 0;  // 0: not given
    bool deep = false;
    int jobs = cpuCount();
    bool json = false;
    bool remote = false;
};

// The directory's archives that `options` chooses, checked as verify checks them.
Result<VerifyRun> localVerifyRun(const CtlContext& ctx, const VerifyOptions& options) {
    // Both failures below are recast as usage whatever kind they had: the directory and the
    // archive names come from the command line or its environment.
    auto dir = backupDirectory(ctx.dir);
    if (!dir) return fail(ErrorKind::usage, dir.error().text);
    auto targets = chooseArchives(*dir, options);
    if (!targets) return fail(ErrorKind::usage, targets.error().text);
    VerifyRun run{.where = *dir, .targets = std::move(*targets), .check = {}, .json = {}};
    // Both lambdas run after this function has returned, so they capture copies of the directory,
    // targets and options; references to the locals would dangle. The targets are copied from
    // `run`, not moved, because runVerify still tests run->targets for emptiness.
    run.check = [dir = *dir, targets = run.targets, options](const VerifyCallbacks& callbacks) {
        return verifyArchives(dir, targets, options.depth, options.jobs, callbacks);
    };
    run.json = [dir = *dir](const std::vector<ArchiveCheck>& checks) { return verifyJson(dir, checks); };
    return run;
}

// Chooses the archives first and checks them afterwards through run->check, so everything after
// the choice is the same for directory and store. The status is 1 when nothing was chosen or an
// archive that is still there has problems, and refuseWith's when the choice itself failed.
int runVerify(const CtlContext& ctx, const VerifyCommand& command) {
    VerifyOptions options;
    options.archives = command.archives;
    // The --newest option accepts 1 and up, so 0 can only be the default; options.newest is then
    // left as it was, which keeps "not given" distinct from a count.
    if (command.newest > 0) options.newest = command.newest;
    options.depth = command.deep ? CheckDepth::deep : CheckDepth::list;
    options.jobs = command.jobs;
    auto run = command.remote ? remoteVerifyRun(options) : localVerifyRun(ctx, options);
    if (!run) return refuseWith(run.error());
    // Choosing nothing is a failure and not an empty success: a scheduled verify pointed at the
    // wrong place would otherwise report 0 without having checked a single archive.
    if (run->targets.empty()) {
        writeErrorLine("no archive to verify in " + run->where);
        return 1;
    }
    // A stop request stops the hashes, the downloads and every pg_restore; then the process ends
    // by that signal.
    deferTermination();
    // The callbacks below hold a reference to `display`, so it has to outlive run->check.
    ProgressLine display = ProgressLine::onStandardError();
    VerifyCallbacks callbacks;
    if (!command.json) {
        // Results are printed as they arrive. The progress line is wiped first, or the result
        // would land on the same terminal row, and the flush puts the line out before progress is
        // drawn again on the other stream. With --json this callback stays unset and the results
        // are rendered together at the end.
        callbacks.result = [&display](const ArchiveCheck& check) {
            if (terminationSignal() != 0) return;  // the check was cut short, not failed
            display.wipe();
            writeOut(verifyLine(check));
            (void)std::fflush(stdout);
        };
    }
    // Progress depends on the terminal and not on --json: it goes to standard error, so it cannot
    // mix with the JSON, and a redirected log gets no rewritten lines.
    if (display.terminal)
        callbacks.progress = [&display](const VerifyProgress& p) { display.show(progressLine(p)); };
    const std::vector<ArchiveCheck> checks = run->check(callbacks);
    display.wipe();
    // Must precede the JSON and the loop below: checks cut short by a stop request would otherwise
    // be reported as broken archives.
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    if (command.json) writeOut(run->json(checks));
    for (const ArchiveCheck& check : checks) {
        // An archive marked gone does not fail the run even if problems are recorded for it. One
        // ok archive and one gone with a problem give 0; a third that is present and has a problem
        // makes it 1.
        if (!check.gone && !check.problems.empty()) return 1;
    }
    return 0;
}

// The ages stay text until runCheck parses them, which lets a mistyped one be answered with an
// UNKNOWN plugin line. For a daily backup, 26h allows a delay of two hours and 50h one missed run
// plus two hours.
struct CheckCommand {
    std::string warningAge = "26h";
    std::string criticalAge = "50h";
    std::size_t minArchives = 2;
    bool verifyNewest = false;
    bool remote = false;
    std::string timeout = kCheckTimeout;
};

// Failures are written as a plugin line on standard output with the UNKNOWN status, not through
// refuseWith or usageError as in the other subcommands, because a monitoring system reads that
// line and that status.
int runCheck(const CtlContext& ctx, const CheckCommand& command) {
    const std::string_view service = command.remote ? kRemotePluginService : kPluginService;
    std::string named;  // the instance, once its setting has been read and passes
    // `named` is captured by reference and filled later: a bad instance setting is reported
    // without a name, while a failure after it, such as a bad --warning-age, carries the instance.
    const auto unknown = [service, &named](const Error& e) {
        writeOut(pluginUnknown(e.text, service, named));
        return static_cast<int>(PluginStatus::unknown);
    };
    CheckOptions options;
    auto instance = instanceNameSetting();
    if (!instance) return unknown(instance.error());
    options.instance = named = *instance;
    auto warning = parseDuration(command.warningAge);
    if (!warning) return unknown(wrap("--warning-age", warning.error()));
    auto critical = parseDuration(command.criticalAge);
    if (!critical) return unknown(wrap("--critical-age", critical.error()));
    // Compares the parsed seconds and not the text: a warning age of 2h against a critical age of
    // 3600s is 7200 > 3600 and refused. Equal ages pass.
    if (*warning > *critical)
        return unknown(fail("--warning-age " + command.warningAge + " is above --critical-age " +
                            command.criticalAge + ": the warning would never come first")
                           .error());
    options.warningAge = *warning;
    options.criticalAge = *critical;
    options.minArchives = command.minArchives;
    options.verifyNewest = command.verifyNewest;
    auto timeout = timeoutOf(command.remote, command.timeout);
    if (!timeout) return unknown(timeout.error());
    auto opened = openArchives(ctx, command.remote, *timeout);
    if (!opened) return unknown(opened.error());
    if (options.verifyNewest) deferTermination();  // a stop request ends pg_restore or the download too
    auto report = checkBackups(*opened->store, wallClockNow(), opened->retention, options);
    // Looked at before the report, since a verification that was stopped midway could otherwise
    // come out as a finding about the archive.
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    if (!report) return unknown(report.error());
    writeOut(pluginLine(*report, service));
    // The value of the status enum is itself the exit status, as it is for UNKNOWN above.
    return static_cast<int>(report->status);
}

struct MetricsCommand {
    std::optional<std::string> textfile;
    bool verifyNewest = false;
    bool remote = false;
    std::string timeout = kRemoteTimeout;
};

// To standard output, or atomically to the textfile.
int writeMetrics(const MetricsCommand& command, const std::string& text) {
    if (!command.textfile) {
        writeOut(text);
        return 0;
    }
    // An error from the path is carried into `written`, so a bad path and a failed write share one
    // report and status 1, and writeTextfile is not called without a path.
    auto path = absolutePath(*command.textfile);
    auto written = path ? writeTextfile(*path, text) : Result<void>(std::unexpected(path.error()));
    if (!written) {
        writeErrorLine(written.error().text);
        return 1;
    }
    return 0;
}

// Output comes last, after the whole report has been collected: a failed read or a stop request
// leaves an existing textfile as it was, not half replaced.
int runMetrics(const CtlContext& ctx, const MetricsCommand& command) {
    auto timeout = timeoutOf(command.remote, command.timeout);
    if (!timeout) return usageError(timeout.error().text);
    auto instance = instanceNameSetting();
    if (!instance) return usageError(instance.error().text);
    auto opened = openArchives(ctx, command.remote, *timeout);
    if (!opened) return refuseWith(opened.error());
    if (command.verifyNewest) deferTermination();  // a stop request ends pg_restore or the download too
    auto report = collectMetrics(*opened->store, wallClockNow(), opened->retention, command.verifyNewest);
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    if (!report) return refuseWith(report.error());
    return writeMetrics(command, withInstanceLabel(prometheusText(*report, opened->scope), *instance));
}

struct ConfigCommand {
    bool json = false;
    bool connect = false;
};

// Only errors in the report, or blockers found on the server with --connect, make the status 1;
// warnings alone leave it 0. Without --connect the server is not asked at all, and the report is
// rendered without a server part.
int runConfig(const CtlContext& /*ctx*/, const ConfigCommand& command) {
    const ConfigReport report = inspectConfig();
    if (!command.connect) {
        writeOut(command.json ? configJson(report) : configText(report));
        return report.errors.empty() ? 0 : 1;
    }
    deferTermination();  // a stop request ends the connection attempt or cancels the statement
    // Runs even when the report already holds errors, so that one call can show the problems of
    // the settings and of the server together.
    const ServerReport server = checkServer(report);
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    writeOut(command.json ? configJson(report, &server) : configText(report, &server));
    return report.errors.empty() && server.blockers.empty() ? 0 : 1;
}

}  // namespace

void addInspectCommands(CLI::App& app, CtlContext& ctx) {
    // CLI11 keeps references to the bound fields and fills them while parsing, after this function
    // has returned. The structs therefore live on the heap, and onChosen receives the shared
    // pointer along with the handler.
    auto list = std::make_shared<ListCommand>();
    CLI::App* sub =
        app.add_subcommand("list", "Every archive with its manifest's created_at, size, age and state");
    sub->add_flag("--json", list->json, "One JSON object instead of the table");
    sub->add_flag("--remote", list->remote, "The remote store (VELKARO_REMOTE) instead of the directory");
    sub->add_option(
        "--timeout", list->timeout,
        std::string("With --remote: give up after this long, e.g. 90s (default ") + kRemoteTimeout + ")");
    onChosen(sub, ctx, list, runList);

    auto verify = std::make_shared<VerifyCommand>();
    sub = app.add_subcommand("verify", "Re-check archives: manifest, size, SHA-256, pg_restore --list");
    sub->add_option("archive", verify->archives, "Archives to verify, by name or path (default: all)");
    sub->add_option("--newest", verify->newest, "Only the N newest archives, by name")->check(countIn(1));
    sub->add_flag("--remote", verify->remote, "The remote store (VELKARO_REMOTE) instead of the directory");
    sub->add_flag("--deep", verify->deep, "Also read every data block (pg_restore --file=/dev/null)");
    sub->add_option("--jobs", verify->jobs, "Archives verified at once (default: the number of CPUs)")
        ->check(countIn(1, kMaxJobs));
    sub->add_flag("--json", verify->json, "One JSON object instead of a line per archive");
    onChosen(sub, ctx, verify, runVerify);

    auto check = std::make_shared<CheckCommand>();
    sub = app.add_subcommand("check",
                             "Monitoring plugin: OK, WARNING, CRITICAL or UNKNOWN, with performance data");
    sub->add_option("--warning-age", check->warningAge,
                    "WARNING when the newest ok archive is older (default 26h)");
    sub->add_option("--critical-age", check->criticalAge,
                    "CRITICAL when the newest ok archive is older (default 50h)");
    // Zero is accepted here, unlike for --newest: no count is fewer than zero, so --min-archives 0
    // asks for no minimum.
    sub->add_option("--min-archives", check->minArchives, "WARNING with fewer ok archives (default 2)")
        ->check(countIn(0));
    sub->add_flag("--verify-newest", check->verifyNewest,
                  "CRITICAL when the newest ok archive fails verification");
    sub->add_flag("--remote", check->remote,
                  "The remote store (VELKARO_REMOTE) instead of the directory, as VELKARO-BACKUP-REMOTE");
    sub->add_option("--timeout", check->timeout,
                    std::string("With --remote: UNKNOWN after this long (default ") + kCheckTimeout + ")");
    onChosen(sub, ctx, check, runCheck);
    // Has to stand before `sub` is reassigned below, or the context would point to metrics instead
    // of check.
    ctx.plugin = sub;

    auto metrics = std::make_shared<MetricsCommand>();
    sub = app.add_subcommand("metrics", "The same facts in the Prometheus text format");
    // The field is an optional, so leaving the option out stays distinct from any path and selects
    // standard output in writeMetrics.
    sub->add_option("--textfile", metrics->textfile,
                    "Write to PATH atomically (mode 0644) instead of standard output");
    sub->add_flag("--verify-newest", metrics->verifyNewest, "Also velkaro_backup_newest_verified");
    sub->add_flag("--remote", metrics->remote,
                  "The remote store (VELKARO_REMOTE) instead of the directory: velkaro_backup_remote_*");
    sub->add_option("--timeout", metrics->timeout,
                    std::string("With --remote: give up after this long (default ") + kRemoteTimeout + ")");
    onChosen(sub, ctx, metrics, runMetrics);

    auto config = std::make_shared<ConfigCommand>();
    sub = app.add_subcommand("config",
                             "What a velkaro-backup run would do with this environment, and warnings");
    sub->add_flag("--json", config->json, "One JSON object instead of the report");
    sub->add_flag("--connect", config->connect,
                  "Also connect as a run would: versions, what the role cannot read, a probe file in the "
                  "backup directory");
    onChosen(sub, ctx, config, runConfig);
}

}  // namespace velkaro
