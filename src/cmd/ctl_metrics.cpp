// metrics: the store's facts in the Prometheus text format, on standard output or replacing a
// node_exporter textfile. Reads only.
#include <memory>

#include "cmd/ctl_commands.h"
#include "config/settings.h"
#include "ctl/metrics.h"
#include "render/metrics.h"
#include "render/text.h"
#include "sys/clock.h"
#include "sys/path.h"
#include "sys/signals.h"

namespace velkaro {
namespace {

// Collects facts about the archives and writes them as Prometheus text, to standard output or to a
// textfile. runMetrics checks the timeout and instance settings before it opens the store,
// collects the report, and passes the labelled text to writeMetrics as its last step. Nothing is
// written when an earlier step fails.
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
    auto path = absolutePath(*command.textfile);
    // Result<void> is spelled out so that both branches have one type; the path's error then takes
    // the same way out as a failed write.
    auto written = path ? writeTextfile(*path, text) : Result<void>(std::unexpected(path.error()));
    if (!written) {
        writeErrorLine(written.error().text);
        return 1;
    }
    return 0;
}

int runMetrics(const CtlContext& ctx, const MetricsCommand& command) {
    auto timeout = timeoutOf(command.remote, command.timeout);
    if (!timeout) return usageError(timeout.error().text);
    auto instance = instanceNameSetting();
    if (!instance) return usageError(instance.error().text);
    auto opened = openArchives(ctx, command.remote, *timeout);
    if (!opened) return refuseWith(opened.error());
    // Only the verification defers signals; a plain read of the inventory keeps the default
    // handling and can be ended at once.
    if (command.verifyNewest) deferTermination();  // a stop request ends pg_restore or the download too
    auto report = collectMetrics(*opened->store, wallClockNow(), opened->retention, command.verifyNewest);
    // Ahead of the error check, so a stopped run ends by its signal and is not reported as a
    // failed store.
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    if (!report) return refuseWith(report.error());
    return writeMetrics(command, withInstanceLabel(prometheusText(*report, opened->scope), *instance));
}

}  // namespace

void addMetricsCommand(CLI::App& app, CtlContext& ctx) {
    // The options bind to fields of this object by reference and are filled after this function
    // has returned, so it cannot be a local.
    auto metrics = std::make_shared<MetricsCommand>();
    CLI::App* sub = app.add_subcommand("metrics", "The same facts in the Prometheus text format");
    sub->add_option("--textfile", metrics->textfile,
                    "Write to PATH atomically (mode 0644) instead of standard output");
    sub->add_flag("--verify-newest", metrics->verifyNewest, "Also velkaro_backup_newest_verified");
    sub->add_flag("--remote", metrics->remote,
                  "The remote store (VELKARO_REMOTE) instead of the directory: velkaro_backup_remote_*");
    sub->add_option("--timeout", metrics->timeout,
                    std::string("With --remote: give up after this long (default ") + kRemoteTimeout + ")");
    onChosen(sub, ctx, metrics, runMetrics);
}

}  // namespace velkaro
