// fetch: one verified archive (from the store, decrypted) written to a new file for pg_restore.
#include <memory>
#include <string>

#include "cmd/ctl_commands.h"
#include "render/contents.h"
#include "restore/fetch.h"

namespace velkaro {
namespace {

// Binds the fetch command line to one call of fetch(): the options fill a shared struct, runFetch
// turns them into a source archive, and the result or error becomes text or JSON plus an exit
// status. The source is chosen first, so a refused archive ends the command before fetch() is
// given the output path.
struct FetchCommand {
    std::string archive;
    std::string output;
    bool remote = false;
    bool allowUnsigned = false;
    bool json = false;
};

int runFetch(const CtlContext& ctx, const FetchCommand& command) {
    auto source = chosenSource(ctx, "fetch", command.remote, command.archive, command.allowUnsigned);
    if (!source) return refuseWith(source.error());
    const auto result = fetch(FetchOptions{std::move(*source), command.output});
    if (!result) {
        // A failed fetch with --json gives both the JSON error and refuseWith's report and status;
        // a source refused above gives no JSON.
        if (command.json) writeOut(fetchErrorJson(result.error().text));
        return refuseWith(result.error());
    }
    writeOut(command.json ? fetchJson(*result) : fetchLine(*result));
    return 0;
}

}  // namespace

void addFetchCommand(CLI::App& app, CtlContext& ctx) {
    auto fetchCommand = std::make_shared<FetchCommand>();
    CLI::App* fetch = app.add_subcommand(
        "fetch", "Write a verified (from the store, decrypted) archive to a new file, for pg_restore");
    fetch
        ->add_option("ARCHIVE", fetchCommand->archive,
                     "Archive name in the backup directory, or a path to it")
        ->required();
    fetch
        ->add_option("--output", fetchCommand->output,
                     "The new file (mode 0600): never written over, never through a link, and never left "
                     "under its name unfinished")
        ->required();
    addRemoteFlags(fetch, fetchCommand->remote, fetchCommand->allowUnsigned);
    fetch->add_flag("--json", fetchCommand->json, "Print the result as JSON");
    onChosen(fetch, ctx, fetchCommand, runFetch);
}

}  // namespace velkaro
