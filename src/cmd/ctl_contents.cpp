// contents: what a verified archive holds, schema by schema, as a listing or JSON.
#include <memory>
#include <optional>
#include <string>

#include "cmd/ctl_commands.h"
#include "render/contents.h"
#include "restore/contents.h"

namespace velkaro {
namespace {

// What the command line asked of contents. Without `archive` the choice is left to chosenSource,
// which gets the empty optional as it stands; `json` alone decides the form of the output.
struct ContentsCommand {
    std::optional<std::string> archive;
    bool remote = false;
    bool allowUnsigned = false;
    bool json = false;
};

// The source is opened and verified before its contents are read, and a failure of either step
// goes through refuseWith: status 2 for kind usage, else 1. Nothing is written to standard output
// until both have succeeded.
int runContents(const CtlContext& ctx, const ContentsCommand& command) {
    auto source = chosenSource(ctx, "contents", command.remote, command.archive, command.allowUnsigned);
    if (!source) return refuseWith(source.error());
    // The source is moved into the options, so `source` must not be used after this line.
    const auto result = contents(ContentsOptions{std::move(*source)});
    if (!result) return refuseWith(result.error());
    writeOut(command.json ? contentsJson(*result) : contentsTable(*result));
    return 0;
}

}  // namespace

void addContentsCommand(CLI::App& app, CtlContext& ctx) {
    // The options below are bound to fields of this record, which the parser fills after this
    // function has returned; the copy that onChosen keeps in its callback holds it alive until
    // then.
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
}

}  // namespace velkaro
