// check: the monitoring plugin. Every failure, a wrong option among them, is an UNKNOWN line on
// standard output with exit status 3, as monitoring systems read a plugin. Reads only.
#include <memory>

#include "cmd/ctl_commands.h"
#include "config/settings.h"
#include "ctl/check.h"
#include "render/check.h"
#include "sys/clock.h"
#include "sys/signals.h"

namespace velkaro {
namespace {

// What the command line asked of check; the initial values hold when an option is absent. The ages
// and the timeout stay text here, so that runCheck parses them and a wrong duration becomes its
// UNKNOWN line.
struct CheckCommand {
    std::string warningAge = "26h";
    std::string criticalAge = "50h";
    std::size_t minArchives = 2;
    bool verifyNewest = false;
    bool remote = false;
    std::string timeout = kCheckTimeout;
};

// Settings and options are judged first, cheapest before the store is opened, and each failure
// returns at once through `unknown`. Only a finished report reaches pluginLine, and its status is
// then the exit status.
int runCheck(const CtlContext& ctx, const CheckCommand& command) {
    const std::string_view service = command.remote ? kRemotePluginService : kPluginService;
    std::string named;  // the instance, once its setting has been read and passes
    // `named` is captured by reference, so the same lambda serves before and after the instance is
    // known: a wrong instance setting gives a line with an empty name, later errors carry the
    // name.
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
    // Equal ages pass. With the default critical age of 50h, "--warning-age 60h" is refused, since
    // the critical age would be reached first.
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
    // Looked at before the report: a stop request may have cut the check short, so neither its
    // error nor its result is printed.
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    if (!report) return unknown(report.error());
    writeOut(pluginLine(*report, service));
    return static_cast<int>(report->status);
}

}  // namespace

void addCheckCommand(CLI::App& app, CtlContext& ctx) {
    auto check = std::make_shared<CheckCommand>();
    CLI::App* sub = app.add_subcommand(
        "check", "Monitoring plugin: OK, WARNING, CRITICAL or UNKNOWN, with performance data");
    sub->add_option("--warning-age", check->warningAge,
                    "WARNING when the newest ok archive is older (default 26h)");
    sub->add_option("--critical-age", check->criticalAge,
                    "CRITICAL when the newest ok archive is older (default 50h)");
    sub->add_option("--min-archives", check->minArchives, "WARNING with fewer ok archives (default 2)")
        ->check(countIn(0));
    sub->add_flag("--verify-newest", check->verifyNewest,
                  "CRITICAL when the newest ok archive fails verification");
    sub->add_flag("--remote", check->remote,
                  "The remote store (VELKARO_REMOTE) instead of the directory, as VELKARO-BACKUP-REMOTE");
    sub->add_option("--timeout", check->timeout,
                    std::string("With --remote: UNKNOWN after this long (default ") + kCheckTimeout + ")");
    onChosen(sub, ctx, check, runCheck);
    // Lets the parser's error handler recognise this subcommand: once it is parsed, a usage error
    // becomes an UNKNOWN line with status 3 instead of status 2.
    ctx.plugin = sub;
}

}  // namespace velkaro
