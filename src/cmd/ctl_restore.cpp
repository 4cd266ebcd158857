// restore: a verified archive into an empty database, or named tables and schemas into a live one.
#include <cstdio>
#include <memory>
#include <string>

#include "cmd/ctl_commands.h"
#include "config/dburl.h"
#include "config/settings.h"
#include "render/drill.h"
#include "render/progress.h"
#include "render/restore.h"
#include "restore/check_sql.h"
#include "restore/drill.h"
#include "restore/restore.h"
#include "restore/table_restore.h"
#include "sys/host.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// restore --table / --schema: part of an archive into a database that holds other things.
struct TablesChoice {
    // The names stay as typed until runTableRestore parses them, so a malformed one is reported
    // there and not by the option parser.
    std::vector<std::string> tables;
    std::vector<std::string> schemas;
    // Empty when the option is absent, which keeps "restore in place" apart from any text the user
    // did give.
    std::optional<std::string> intoSchema;
    bool noDependents = false;
    // The two modifiers count as well as the names: `--into-schema copy` on its own must reach
    // runTableRestore, which refuses it. Were it left out here, the option would be dropped
    // silently and the whole archive restored.
    [[nodiscard]] bool used() const {
        return !tables.empty() || !schemas.empty() || intoSchema || noDependents;
    }
};

// Filled in by the option parser through the references bound in addRestoreCommand, then read,
// never changed, by the run functions.
struct RestoreCommand {
    TablesChoice part;
    std::optional<std::string> archive;
    bool latest = false;
    std::string target;
    // Stays empty unless --jobs is given, and is handed on that way, so the default is chosen
    // where the restore runs.
    std::optional<int> jobs;
    bool clean = false;
    // The parser only ties this to --clean; its value goes on to restore() uncompared.
    std::optional<std::string> confirm;
    bool json = false;
    bool remote = false;
    bool allowSuperuser = false;
    bool allowUnsigned = false;
    bool owners = false;
    bool createRoles = false;
};

// restore --table / --schema: its options and its run, kept apart from the whole restore's.
void addTableOptions(CLI::App* restore, TablesChoice& part) {
    CLI::Option* table = restore->add_option(
        "--table", part.tables,
        "Restore this table (SCHEMA.NAME, quoted as in SQL: 'core.\"Audit Log\"') with everything that "
        "belongs to it, into a database that holds other things; repeatable");
    CLI::Option* schema = restore->add_option(
        "--schema", part.schemas, "Restore this schema with everything in it, likewise; repeatable");
    restore->add_option("--into-schema", part.intoSchema,
                        "Restore a copy of the tables into this new schema instead, beside the live ones");
    restore->add_flag("--no-dependents", part.noDependents,
                      "Leave out the views and materialized views over the restored tables");
    // get_option throws when the name is not registered yet, so --clean must be added before this
    // function is called. The exclusion matters because the table restore's options have no field
    // for clean: the flag would otherwise be lost.
    for (CLI::Option* o : {table, schema})
        o->excludes(restore->get_option("--clean"));
}

// The archive restore reads, each newer one passed over named on standard error.
Result<ArchiveSource> restoreSource(const CtlContext& ctx, const RestoreCommand& command,
                                    ProgressLine& display) {
    // The progress line is wiped first, or the message would run into what is drawn there. The
    // display is held by reference and so has to outlive the source that is given this callback.
    auto passedOver = [&display](const std::string& line) {
        display.wipe();
        writeErrorLine("restore --latest: " + line);
    };
    // --latest is not passed as such: an empty archive name stands for it, which holds because
    // runRestore has already insisted on exactly one of the two.
    return archiveSource(ctx, "restore", command.remote, command.archive, passedOver, command.allowUnsigned);
}

// Every name is parsed before the archive is looked for, so a typing mistake costs no fetch and
// touches no database. The target has already been parsed by runRestore.
int runTableRestore(const CtlContext& ctx, const RestoreCommand& command, const PgTarget& conn) {
    // Reached when used() was true only through a modifier, with nothing named to restore.
    if (command.part.tables.empty() && command.part.schemas.empty())
        return usageError("restore: --into-schema and --no-dependents go with --table or --schema");
    std::vector<QualifiedName> tables;
    // The first bad name ends the run: with two --table options and the second malformed, the
    // first is not restored either. Order and repeats are kept as given.
    for (const std::string& text : command.part.tables) {
        auto name = parseTableName(text);
        if (!name) return usageError("restore: --table " + name.error().text);
        tables.push_back(std::move(*name));
    }
    std::vector<std::string> schemas;
    for (const std::string& text : command.part.schemas) {
        auto name = parseSchemaName(text);
        if (!name) return usageError("restore: --schema " + name.error().text);
        schemas.push_back(std::move(*name));
    }
    std::optional<std::string> intoSchema;
    if (command.part.intoSchema) {
        auto name = parseSchemaName(*command.part.intoSchema);
        if (!name) return usageError("restore: --into-schema " + name.error().text);
        intoSchema = std::move(*name);
    }
    ProgressLine display = ProgressLine::onStandardError();
    auto source = restoreSource(ctx, command, display);
    if (!source) return refuseWith(source.error());
    // Built whole once the source is known: GCC 12 at -O3 takes a std::function assigned into a
    // designated-initialised record for one used uninitialised.
    TableRestoreOptions options{.source = std::move(*source),
                                .connString = conn.connString,
                                .password = conn.password,
                                .shown = conn.shown,
                                .tables = std::move(tables),
                                .schemas = std::move(schemas),
                                .dependents = !command.part.noDependents,
                                .intoSchema = std::move(intoSchema),
                                .jobs = command.jobs,
                                .allowSuperuser = command.allowSuperuser,
                                .owners = command.owners,
                                .createRoles = command.createRoles,
                                .progress = {}};
    // Without a terminal the callback stays empty, which keeps redrawn progress out of logs and
    // pipes.
    if (display.terminal) options.progress = showing(display, "restore");
    auto result = restoreTables(options);
    display.wipe();
    // Looked at before the result, so that a run cut short by a signal ends as one and is not
    // first reported as an ordinary failure.
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    if (!result) {
        // With --json standard output gets an object on failure too, while the plain message still
        // goes to standard error.
        if (command.json) writeOut(restoreErrorJson(result.error().text));
        writeErrorLine("restore failed: " + result.error().text);
        // A usage error found during the restore keeps its own exit status here, whereas
        // runRestore returns 1 for any failed restore.
        return result.error().kind == ErrorKind::usage ? kUsage : 1;
    }
    // Sent to standard error even with --json, so that standard output carries the result alone.
    for (const std::string& line : result->leftOut)
        writeErrorLine("restore: left out " + line);
    writeOut(command.json ? tableRestoreJson(*result) : tableRestoreLine(*result));
    return 0;
}

int runRestore(const CtlContext& ctx, const RestoreCommand& command) {
    // Equal values mean a wrong choice: true and true when both were given, false and false when
    // neither was.
    if (command.archive.has_value() == command.latest)
        return usageError("restore: name one ARCHIVE or --latest");
    auto conn = pgConnWithoutPassword(command.target);
    if (!conn)
        return usageError(
            "restore: --target (or VELKARO_RESTORE_URL) must be a PostgreSQL URL with a host: " +
            urlRefusedBecause(trimSpace(command.target)));
    // Branches before any archive is opened, since the table restore still has names to check
    // first.
    if (command.part.used()) return runTableRestore(ctx, command, *conn);
    // Declared ahead of the source and the options, so it is destroyed after them: their callbacks
    // refer to it.
    ProgressLine display = ProgressLine::onStandardError();
    auto source = restoreSource(ctx, command, display);
    if (!source) return refuseWith(source.error());
    RestoreOptions options{.source = std::move(*source),
                           .connString = conn->connString,
                           .password = conn->password,
                           .jobs = command.jobs,
                           .clean = command.clean,
                           .confirm = command.confirm,
                           .shown = conn->shown,
                           .allowSuperuser = command.allowSuperuser,
                           .owners = command.owners,
                           .createRoles = command.createRoles,
                           .progress = {}};
    if (display.terminal) options.progress = showing(display, "restore");
    auto result = restore(options);
    display.wipe();
    if (const int sig = terminationSignal(); sig != 0) endBySignal(sig);
    if (!result) {
        if (command.json) writeOut(restoreErrorJson(result.error().text));
        writeErrorLine("restore failed: " + result.error().text);
        return 1;
    }
    writeOut(command.json ? restoreJson(*result) : restoreLine(*result));
    return 0;
}

}  // namespace

void addRestoreCommand(CLI::App& app, CtlContext& ctx) {
    // Shared because the parser writes into it after this function has returned; the options hold
    // bare references to its fields.
    auto restoreCommand = std::make_shared<RestoreCommand>();
    CLI::App* restore = app.add_subcommand(
        "restore",
        "Restore a verified archive into an existing empty database, or its named tables or "
        "schemas into a live one");
    // Not marked required, since --latest may take its place; runRestore checks the pair.
    restore->add_option("ARCHIVE", restoreCommand->archive,
                        "Archive name in the backup directory, or a path to it");
    restore->add_flag(
        "--latest", restoreCommand->latest,
        "The newest archive that passes verification; each newer one is named on standard error");
    // The variable also satisfies required(), and a value on the command line wins over it.
    restore->add_option("--target", restoreCommand->target, "URL of the target database")
        ->envname("VELKARO_RESTORE_URL")
        ->required();
    restore
        ->add_option("--jobs", restoreCommand->jobs,
                     "pg_restore jobs (default: the number of CPUs, at most the connections the server "
                     "allows the role in the target now)")
        ->check(countIn(1, kMaxJobs));
    CLI::Option* clean = restore->add_flag(
        "--clean", restoreCommand->clean,
        "Drop the whole target database and create it again empty, then restore: everything written to it "
        "since the backup is lost. Safer first: restore into an empty database, or prove the archive with "
        "drill");
    // The tie runs one way: --confirm without --clean is refused by the parser, but --clean
    // without --confirm gets through it, and restore() then receives an empty confirm.
    restore
        ->add_option("--confirm", restoreCommand->confirm,
                     "The target database's name, required with --clean")
        ->needs(clean);
    restore->add_flag(
        "--allow-superuser", restoreCommand->allowSuperuser,
        "Restore as a superuser all the same: the archive's SQL then runs with every privilege");
    restore->add_flag(
        "--owners", restoreCommand->owners,
        "Keep the archive's owners, and apply the privileges kept beside it and the database's own "
        "owner, settings, comment and grants; with --table or --schema, the owners and privileges of "
        "what is restored, never the database's own; refused while a role they name is missing");
    restore->add_flag(
        "--create-roles", restoreCommand->createRoles,
        "With --owners (implied): create the missing roles first, from the roles file kept beside "
        "the archive, without passwords; an existing role is never altered");
    restore->add_flag("--remote", restoreCommand->remote,
                      "Take ARCHIVE (a name) from the remote store: fetched, decrypted and verified first");
    // Must follow --remote, which it looks up by name on this subcommand.
    addAllowUnsigned(restore, restoreCommand->allowUnsigned);
    restore->add_flag("--json", restoreCommand->json, "Print the result as JSON");
    // Must follow --clean, for the same kind of lookup.
    addTableOptions(restore, restoreCommand->part);
    onChosen(restore, ctx, restoreCommand, runRestore);
}

}  // namespace velkaro
