// config: what a run would do with this environment. It changes nothing, apart from the probe
// file that --connect creates in the backup directory and removes.
#include <memory>

#include "cmd/ctl_commands.h"
#include "ctl/config.h"
#include "ctl/preflight.h"
#include "render/config.h"
#include "sys/signals.h"

namespace velkaro {
namespace {

struct ConfigCommand {
    bool json = false;
    bool connect = false;
};

int runConfig(const CtlContext& /*ctx*/, const ConfigCommand& command) {
    const ConfigReport report = inspectConfig();
    if (!command.connect) {
        writeOut(command.json ? configJson(report) : configText(report));
        return report.errors.empty() ? 0 : 1;
    }
    deferTermination();  // a stop request ends the connection attempt or cancels the statement
    const ServerReport server = checkServer(report);
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    writeOut(command.json ? configJson(report, &server) : configText(report, &server));
    return report.errors.empty() && server.blockers.empty() ? 0 : 1;
}

}  // namespace

void addConfigCommand(CLI::App& app, CtlContext& ctx) {
    auto config = std::make_shared<ConfigCommand>();
    CLI::App* sub = app.add_subcommand(
        "config", "What a velkaro-backup run would do with this environment, and warnings");
    sub->add_flag("--json", config->json, "One JSON object instead of the report");
    sub->add_flag("--connect", config->connect,
                  "Also connect as a run would: versions, what the role cannot read, a probe file in the "
                  "backup directory");
    onChosen(sub, ctx, config, runConfig);
}

}  // namespace velkaro
