// The subcommands that read one archive for the operator: contents, fetch.
#include <memory>
#include <optional>
#include <string>

#include "cmd/ctl_commands.h"
#include "render/contents.h"
#include "restore/contents.h"
#include "restore/fetch.h"

namespace velkaro {
namespace {

struct ContentsCommand {
    std::optional<std::string> archive;
    bool remote = false;
    bool allowUnsigned = false;
    bool json = false;
};

struct FetchCommand {
    std::string archive;
    std::string output;
    bool remote = false;
    bool allowUnsigned = false;
    bool json = false;
};

// The archive of the command line from the store that --remote chooses, opened as restore opens
// it: verified against its manifest (and from the store, decrypted) before anything reads it.
Result<ArchiveSource> chosenSource(const CtlContext& ctx, std::string_view command, bool remote,
                                   const std::optional<std::string>& archive, bool allowUnsigned) {
    auto opened = std::make_shared<OpenedArchives>(
        VELKARO_TRY(openRestoreArchives(ctx, remote, command, allowUnsigned)));
    // The source keeps the whole opening alive: the bucket driver reads through its client.
    std::shared_ptr<ArchiveStore> store(opened, opened->store.get());
    std::function<void(const std::string&)> passedOver;
    if (!archive)
        passedOver = [command](const std::string& line) {
            writeErrorLine(std::string(command) + ": " + line);
        };
    return sourceFrom(std::move(store), archive, std::move(passedOver));
}

int runContents(const CtlContext& ctx, const ContentsCommand& command) {
    auto source = chosenSource(ctx, "contents", command.remote, command.archive, command.allowUnsigned);
    if (!source) return refuseWith(source.error());
    const auto result = contents(ContentsOptions{std::move(*source)});
    if (!result) return refuseWith(result.error());
    writeOut(command.json ? contentsJson(*result) : contentsTable(*result));
    return 0;
}

int runFetch(const CtlContext& ctx, const FetchCommand& command) {
    auto source = chosenSource(ctx, "fetch", command.remote, command.archive, command.allowUnsigned);
    if (!source) return refuseWith(source.error());
    const auto result = fetch(FetchOptions{std::move(*source), command.output});
    if (!result) {
        if (command.json) writeOut(fetchErrorJson(result.error().text));
        return refuseWith(result.error());
    }
    writeOut(command.json ? fetchJson(*result) : fetchLine(*result));
    return 0;
}

void addRemoteFlags(CLI::App* sub, bool& remote, bool& allowUnsigned) {
    CLI::Option* flag = sub->add_flag(
        "--remote", remote, "Take the archive from the remote store: fetched, decrypted and verified first");
    sub->add_flag("--allow-unsigned", allowUnsigned,
                  "With --remote, also take a copy whose manifest is not signed (pushed before manifests "
                  "were signed); every digest is still checked")
        ->needs(flag);
}

}  // namespace

void addContentsCommands(CLI::App& app, CtlContext& ctx) {
    auto contentsCommand = std::make_shared<ContentsCommand>();
    CLI::App* contents = app.add_subcommand(
        "contents", "What a verified archive holds, schema by schema, to name what to restore");
    contents->add_option("ARCHIVE", contentsCommand->archive,
                         "Archive name in the backup directory, or a path to it (default: the newest that "
                         "passes verification, as restore --latest chooses)");
    addRemoteFlags(contents, contentsCommand->remote, contentsCommand->allowUnsigned);
    contents->add_flag("--json", contentsCommand->json, "Print the contents as JSON, every name exactly");
    contents->footer(
        "Tables, views, materialized views, sequences and functions per schema; the extensions; the "
        "large objects. A table's size in the archive is the bytes its data takes in the archive file as "
        "pg_dump stored it (compressed), from its data block's offset in the archive's table of contents "
        "to the next block's: what restoring it reads, not its size on a server. \"-\" is a table without "
        "data there (a partitioned table's data is in its partitions). Names are shown as pg_dump --table "
        "takes them.");
    onChosen(contents, ctx, contentsCommand, runContents);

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
