// list: every archive of the store that --remote chooses, as a table or JSON. Reads only.
#include <memory>

#include "cmd/ctl_commands.h"
#include "render/list.h"
#include "sys/clock.h"

namespace velkaro {
namespace {

// Prints the inventory of the directory or the remote store as a table or JSON. The options land
// in a shared struct; runList parses the timeout, opens the chosen store, takes the inventory and
// renders it, and each step that fails ends the command before the next. Warnings and notes are
// written as error lines, apart from the listing.
struct ListCommand {
    bool json = false;
    bool remote = false;
    std::string timeout = kRemoteTimeout;
};

int runList(const CtlContext& ctx, const ListCommand& command) {
    auto timeout = timeoutOf(command.remote, command.timeout);
    if (!timeout) return usageError(timeout.error().text);
    auto opened = openArchives(ctx, command.remote, *timeout);
    if (!opened) return refuseWith(opened.error());
    auto inv = opened->store->inventory(wallClockNow(), opened->retention, command.json);
    if (!inv) return refuseWith(inv.error());
    // An unusable retention setting does not stop the listing; it only means that expiry cannot be
    // judged, so the reader is told why no mark appears.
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
        // An empty result may be a wrong address and not a lack of backups, so the store is asked
        // for a hint; an empty hint prints nothing and keeps status 0.
        auto note = opened->store->emptyNote();
        if (!note) {
            writeErrorLine(note.error().text);
            return 1;
        }
        if (!note->text.empty()) writeErrorLine("note: " + note->text);
    }
    return 0;
}

}  // namespace

void addListCommand(CLI::App& app, CtlContext& ctx) {
    auto list = std::make_shared<ListCommand>();
    CLI::App* sub =
        app.add_subcommand("list", "Every archive with its manifest's created_at, size, age and state");
    sub->add_flag("--json", list->json, "One JSON object instead of the table");
    sub->add_flag("--remote", list->remote, "The remote store (VELKARO_REMOTE) instead of the directory");
    sub->add_option(
        "--timeout", list->timeout,
        std::string("With --remote: give up after this long, e.g. 90s (default ") + kRemoteTimeout + ")");
    onChosen(sub, ctx, list, runList);
}

}  // namespace velkaro
