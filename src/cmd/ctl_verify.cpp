// verify: the archives read back against their manifests, a line each as it ends, or JSON.
// Reads only; a stop request ends every check, then the process by that signal.
#include <cstdio>
#include <memory>

#include "archives/directory/backup_dir.h"
#include "cmd/ctl_commands.h"
#include "ctl/verify.h"
#include "render/verify.h"
#include "sys/host.h"
#include "sys/signals.h"

namespace velkaro {
namespace {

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
    auto dir = backupDirectory(ctx.dir);
    if (!dir) return fail(ErrorKind::usage, dir.error().text);
    auto targets = chooseArchives(*dir, options);
    if (!targets) return fail(ErrorKind::usage, targets.error().text);
    VerifyRun run{.where = *dir, .targets = std::move(*targets), .check = {}, .json = {}};
    run.check = [dir = *dir, targets = run.targets, options](const VerifyCallbacks& callbacks) {
        return verifyArchives(dir, targets, options.depth, options.jobs, callbacks);
    };
    run.json = [dir = *dir](const std::vector<ArchiveCheck>& checks) { return verifyJson(dir, checks); };
    return run;
}

int runVerify(const CtlContext& ctx, const VerifyCommand& command) {
    VerifyOptions options;
    options.archives = command.archives;
    if (command.newest > 0) options.newest = command.newest;
    options.depth = command.deep ? CheckDepth::deep : CheckDepth::list;
    options.jobs = command.jobs;
    auto run = command.remote ? remoteVerifyRun(options) : localVerifyRun(ctx, options);
    if (!run) return refuseWith(run.error());
    if (run->targets.empty()) {
        writeErrorLine("no archive to verify in " + run->where);
        return 1;
    }
    // A stop request stops the hashes, the downloads and every pg_restore; then the process ends
    // by that signal.
    deferTermination();
    ProgressLine display = ProgressLine::onStandardError();
    VerifyCallbacks callbacks;
    if (!command.json) {
        callbacks.result = [&display](const ArchiveCheck& check) {
            if (terminationSignal() != 0) return;  // the check was cut short, not failed
            display.wipe();
            writeOut(verifyLine(check));
            (void)std::fflush(stdout);
        };
    }
    if (display.terminal)
        callbacks.progress = [&display](const VerifyProgress& p) { display.show(progressLine(p)); };
    const std::vector<ArchiveCheck> checks = run->check(callbacks);
    display.wipe();
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    if (command.json) writeOut(run->json(checks));
    for (const ArchiveCheck& check : checks) {
        if (!check.gone && !check.problems.empty()) return 1;
    }
    return 0;
}

}  // namespace

void addVerifyCommand(CLI::App& app, CtlContext& ctx) {
    auto verify = std::make_shared<VerifyCommand>();
    CLI::App* sub =
        app.add_subcommand("verify", "Re-check archives: manifest, size, SHA-256, pg_restore --list");
    sub->add_option("archive", verify->archives, "Archives to verify, by name or path (default: all)");
    sub->add_option("--newest", verify->newest, "Only the N newest archives, by name")->check(countIn(1));
    sub->add_flag("--remote", verify->remote, "The remote store (VELKARO_REMOTE) instead of the directory");
    sub->add_flag("--deep", verify->deep, "Also read every data block (pg_restore --file=/dev/null)");
    sub->add_option("--jobs", verify->jobs, "Archives verified at once (default: the number of CPUs)")
        ->check(countIn(1, kMaxJobs));
    sub->add_flag("--json", verify->json, "One JSON object instead of a line per archive");
    onChosen(sub, ctx, verify, runVerify);
}

}  // namespace velkaro
