/*
 * Restores chosen tables or schemas from a PostgreSQL archive by giving pg_restore a list of
 * table-of-contents ids. restoreTables reads the archive's listing, resolves the requested names
 * to entries, connects, and then takes one of two paths. The live path refuses on missing schemas
 * or existing objects, plans owners and roles, and restores in one transaction. The copy path
 * fills a scratch database, moves the tables into the new schema there, dumps that schema and
 * restores the dump into the target. Lists, listings and dumps pass between the steps as open
 * descriptors, and one Phase reports progress throughout.
 */
#include "restore/table_restore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "archives/archive_check.h"
#include "pg/connection.h"
#include "pg/connection_room.h"
#include "pg/database.h"
#include "pg/tool_env.h"
#include "restore/drill.h"
#include "restore/owners.h"
#include "restore/restore.h"
#include "restore/toc.h"
#include "sys/child.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "sys/host.h"
#include "sys/secure_random.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// How many existing objects a refusal names.
constexpr std::size_t kObjectsNamed = 5;

// Every object outside the system schemas, as "<kind>", schema, name (functions: their tag as
// pg_dump writes it, "name(argument types)", with search_path empty as pg_dump's is) and the name
// as an operator would write it.
constexpr std::string_view kObjectsSql = R"(
SELECT 'r', n.nspname, c.relname,
       CASE c.relkind WHEN 'r' THEN 'table' WHEN 'p' THEN 'table' WHEN 'v' THEN 'view'
                      WHEN 'm' THEN 'materialized view' WHEN 'S' THEN 'sequence'
                      WHEN 'f' THEN 'foreign table' WHEN 'c' THEN 'type' ELSE 'index' END
       || ' ' || format('%I.%I', n.nspname, c.relname)
  FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
 WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\_toast%'
   AND n.nspname NOT LIKE 'pg\_temp\_%' AND c.relkind <> 't'
UNION ALL
SELECT 't', n.nspname, t.typname, 'type ' || format('%I.%I', n.nspname, t.typname)
  FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace
 WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\_toast%'
   AND t.typrelid = 0 AND t.typcategory <> 'A'
UNION ALL
SELECT 'f', n.nspname, p.proname || '(' || pg_catalog.oidvectortypes(p.proargtypes) || ')',
       'function ' || format('%I.%I', n.nspname, p.proname) || '(' || pg_catalog.oidvectortypes(p.proargtypes) || ')'
  FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace
 WHERE n.nspname NOT IN ('pg_catalog', 'information_schema')
UNION ALL
SELECT 's', '-', n.nspname, 'schema ' || format('%I', n.nspname)
  FROM pg_catalog.pg_namespace n
 WHERE n.nspname NOT LIKE 'pg\_toast%' AND n.nspname NOT LIKE 'pg\_temp\_%')";

using Clock = std::chrono::steady_clock;

// Where the dump of a copy is spooled. "TMPDIR=" is seven characters, so TMPDIR=/var/tmp gives
// /var/tmp, while an empty value is passed over and falls back to /tmp.
std::string tempDirectory() {
    for (const std::string& entry : processEnvironment())
        if (entry.starts_with("TMPDIR=") && entry.size() > 7) return entry.substr(7);
    return "/tmp";
}

// Reads from the descriptor's current offset until a read returns zero bytes, which is end of
// file. `what` only names the source in an error.
Result<std::string> readAll(const Fd& fd, const std::string& what) {
    std::string text;
    std::array<std::byte, 65536> buffer;
    for (;;) {
        const std::size_t n = VELKARO_TRY(readSome(fd, what, buffer));
        if (n == 0) return text;
        text.append(reinterpret_cast<const char*>(buffer.data()), n);
    }
}

// The name is bound as $1, so it is compared as plain text and needs no quoting; one row means the
// schema is there.
Result<bool> schemaExists(const PgConnection& conn, const std::string& name) {
    const PgRows rows = VELKARO_TRY(runStatement(
        conn, "read schemas", "SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = $1", {name}));
    return !rows.rows.empty();
}

// The refusal when objects to be restored are there already.
std::string existingRefusal(const Selection& selection, const std::string& database) {
    std::string named;
    for (std::size_t i = 0; i < selection.existing.size() && i < kObjectsNamed; ++i)
        named += (i == 0 ? "" : ", ") + selection.existing[i];
    // The count covers only what the loop left unnamed: with 7 existing objects, five are named
    // and the text ends " and 2 more".
    if (selection.existing.size() > kObjectsNamed)
        named += " and " + std::to_string(selection.existing.size() - kObjectsNamed) + " more";
    std::string text = "database " + database + " already holds " + named +
                       ": nothing was restored. Drop or rename what is there first, or restore a copy "
                       "beside it with --into-schema NAME and copy back what is missing";
    // Offered only when selectEntries marked a dependent among the existing objects, since
    // --no-dependents cannot help with the requested tables themselves.
    if (selection.existingDependent) text += "; --no-dependents leaves the views out";
    return text;
}

// pg_dump of one schema of the database `conn` is connected to, into `out`, through a service
// file as pg_restore gets its connection.
Result<void> dumpSchema(const PgConnection& conn, const std::string& schema, const Fd& out) {
    // The connection settings reach pg_dump through a service file in memory, so they do not
    // appear in its argument list.
    const std::string serviceText = VELKARO_TRY(serviceFileText(conn));
    const Fd service = VELKARO_TRY(memoryFile("pg_service.conf", serviceText));
    // In double quotes the pattern is the name exactly, dots and wildcards included.
    std::string pattern = "\"";
    // A double quote inside a quoted pattern is written twice: the schema a"b becomes "a""b".
    for (const char c : schema)
        pattern += c == '"' ? std::string("\"\"") : std::string(1, c);
    pattern += "\"";
    std::vector<std::string> env = toolEnvironment();
    // The descriptors passed to runTool below appear in the child as 3 and 4 in the order given:
    // the service file first, then the output. Changing that order means changing both
    // /proc/self/fd paths.
    env.emplace_back("PGSERVICEFILE=/proc/self/fd/3");
    return runTool(
        "pg_dump", "pg_dump",
        {"pg_dump", "--format=custom", "--no-owner", "--no-acl", "--no-password", "--schema=" + pattern,
         "--file=/proc/self/fd/4", "--dbname=service=" + std::string(kServiceName)},
        env, {service.get(), out.get()});
}

// Reports progress for one restoreTables call, timing every report from the same start. It holds
// the options by reference, so they must outlive it.
struct Phase {
    const TableRestoreOptions& options;
    Clock::time_point started;
    void operator()(std::string_view phase, std::string_view latest = {}) const {
        if (!options.progress) return;
        const std::chrono::duration<double> took = Clock::now() - started;
        options.progress({phase, took.count(), latest});
    }
    // The returned function keeps `this` and a view of the phase name, so it may be called only
    // while this Phase and that text exist; callers here pass string literals. Without a progress
    // callback an empty function is returned, so there is no line callback to run.
    [[nodiscard]] LatestLineFn latest(std::string_view phase) const {
        if (!options.progress) return {};
        return [this, phase](std::string_view line) { (*this)(phase, line); };
    }
};

// In the scratch database: the prerequisites and the copy restored, the copied tables moved into
// `into`, and that schema dumped into `dump`.
Result<void> copyInScratch(const TableRestoreOptions& options, const std::string& intoSchema,
                           const std::string& scratch, const Fd& archive,
                           const std::vector<TocEntry>& entries, const Selection& selection, int jobs,
                           const Fd& dump, const Phase& tell) {
    // A connection of its own to the scratch database; the caller's connection stays on the target
    // and is used to drop the scratch database afterwards.
    const PgConnection conn = VELKARO_TRY(connectDatabase(options.connString, options.password, scratch));
    // The scratch database starts without the objects the chosen entries rely on in the live one,
    // so their prerequisites are added to the list.
    const std::vector<int> needed = prerequisiteEntries(entries, selection.ids);
    const std::set<int> wanted(needed.begin(), needed.end());
    std::vector<int> ids;
    // Walking the archive's own entries keeps its order in the list and adds an id once even when
    // it is both chosen and a prerequisite.
    for (const TocEntry& e : entries)
        if (wanted.contains(e.id) || std::ranges::find(selection.ids, e.id) != selection.ids.end())
            ids.push_back(e.id);
    const Fd list = VELKARO_TRY(memoryFile("use-list", useListText(ids)));
    tell("restoring into a scratch database");
    // pg_restore does not combine --single-transaction with several jobs, and a half-finished
    // restore costs nothing here, because it is confined to the scratch database.
    VELKARO_TRY(runPgRestore(archive, conn, jobs, tell.latest("restoring into a scratch database"),
                             {.list = &list, .singleTransaction = false}));
    // Asked between steps, so that a termination request ends the copy by an ordinary error return
    // and the caller still gets to drop the scratch database.
    VELKARO_TRY(checkTermination());

    tell("moving the copy into its schema");
    // The archive's listing separates schema, name and owner by bare spaces, so the real names are
    // taken from the scratch catalog and the listed entries matched against them.
    const std::vector<TableName> tables = VELKARO_TRY(listTables(conn));
    std::vector<std::string> rests;
    for (const TocEntry& e : entries)
        if (std::ranges::find(selection.tableIds, e.id) != selection.tableIds.end()) rests.push_back(e.rest);
    const TableMatch match = matchTables(rests, tables);
    // Checked before any table is moved: otherwise a table that did not arrive would be absent
    // from the copy without a word.
    if (!match.missing.empty())
        return fail("the scratch database lacks " + joined(match.missing, ", ") + " after its restore");
    // Identifiers cannot be bound as statement parameters, so the schema and table names are
    // quoted by the connection before they are joined into SQL.
    const std::string into = VELKARO_TRY(quoteIdentifier(conn, intoSchema));
    VELKARO_TRY(runStatement(conn, "create schema " + intoSchema, "CREATE SCHEMA " + into));
    // SET SCHEMA takes a table's indexes, constraints and owned sequences along. Moving
    // core.orders into "copy" leaves it as copy.orders, which is why restoreCopy refuses two
    // tables of one name beforehand.
    for (const TableName& t : match.found) {
        std::string statement = "ALTER TABLE ";
        statement += VELKARO_TRY(quoteIdentifier(conn, t.schema));
        statement += ".";
        statement += VELKARO_TRY(quoteIdentifier(conn, t.name));
        statement += " SET SCHEMA ";
        statement += into;
        VELKARO_TRY(
            runStatement(conn, "move " + t.schema + "." + t.name + " into the copy's schema", statement));
    }
    tell("dumping the copy");
    // Only the new schema is dumped, so prerequisites that stayed in their own schemas do not
    // reach the target.
    return dumpSchema(conn, intoSchema, dump);
}

// --into-schema: the copy made in a scratch database, which is dropped whatever happens there,
// then restored into the target in one transaction.
Result<void> restoreCopy(const TableRestoreOptions& options, const std::string& into, PgConnection& target,
                         const Fd& archive, const std::vector<TocEntry>& entries, const Selection& selection,
                         const Phase& tell) {
    // The checks from here to the creation of the scratch database only read, so each of them can
    // return at once with nothing to clean up.
    if (VELKARO_TRY(schemaExists(target, into)))
        return fail("schema " + shownIdentifier(into) + " exists in database " + connectedDatabase(target) +
                    ": --into-schema makes a new one; nothing was restored");
    // These two loops catch a source schema that the target lacks, which the existence check above
    // lets through. In the scratch database that name may already be taken by the archive's own
    // schema.
    for (const std::string& schema : options.schemas)
        if (schema == into)
            return fail("--into-schema " + shownIdentifier(into) +
                        " is a schema the tables come from: name a new one; nothing was restored");
    for (const QualifiedName& table : options.tables)
        if (table.schema == into)
            return fail("--into-schema " + shownIdentifier(into) +
                        " is a schema the tables come from: name a new one; nothing was restored");
    // The copy's tables share one schema, so two of the same name cannot both go in.
    std::set<std::string> names;
    // For example, core.orders and sales.orders: the second insert of "orders" fails and the copy
    // is refused before any work is done.
    for (const QualifiedName& relation : selection.relations) {
        if (!names.insert(relation.name).second)
            return fail("two of the tables are named " + shownIdentifier(relation.name) +
                        ", and one schema holds only one of them: "
                        "copy them with one --into-schema each; nothing was restored");
    }
    // The target connection stays open beside pg_restore, and this one to create and drop.
    const ConnectionLimits limits = VELKARO_TRY(readConnectionLimits(target, std::nullopt));
    // Settles the job count against processors and free connections before the scratch database
    // exists, so a shortage is a plain refusal. The 1 is the connection copyInScratch keeps open
    // beside pg_restore.
    const int jobs = VELKARO_TRY(
        fittingJobs(options.jobs, cpuCount(), connectionRoom(limits), 1, "for the copy's scratch database"));
    // Opened before the scratch database is created, so an unusable temporary directory fails with
    // nothing to drop. The dump lives in this descriptor from copyInScratch until the last
    // pg_restore.
    const Fd dump = VELKARO_TRY(anonymousFile(tempDirectory()));

    tell("creating a scratch database");
    const std::string scratch = drillDatabaseName(wallClockNow(), secureRandomPart("velkaro-backupctl"));
    VELKARO_TRY(createDatabase(target, scratch));
    // The outcome is kept rather than returned at once, because the scratch database has to be
    // dropped after a failure too.
    const Result<void> copied =
        copyInScratch(options, into, scratch, archive, entries, selection, jobs, dump, tell);
    tell("dropping the scratch database");
    // The target connection sat idle during the whole scratch restore and may have been closed
    // meanwhile, so it is tested and, if needed, replaced. `target` is a reference, so the
    // caller's connection is replaced with it.
    if (!checkConnection(target)) target = VELKARO_TRY(connectDatabase(options.connString, options.password));
    const Result<void> dropped = dropDatabase(target, scratch);
    // The copy's failure comes first in the message, being the cause; a failed drop is added with
    // the database's name, so that the operator can remove it.
    if (!copied) {
        if (!dropped)
            return fail(copied.error().text + "; the scratch database " + scratch +
                        " could not be dropped: " + dropped.error().text);
        return std::unexpected(
            wrap("the copy in a scratch database failed, and nothing was restored", copied.error()));
    }
    // Reached with a good copy but a scratch database still in place: the target is left unchanged
    // and the drop failure is returned.
    if (!dropped) return std::unexpected(wrap("drop scratch database " + scratch, dropped.error()));
    VELKARO_TRY(checkTermination());

    tell("restoring the copy");
    // One job and one transaction: a failure here rolls back, and the target keeps no part of the
    // new schema.
    return runPgRestore(dump, target, 1, tell.latest("restoring the copy"), {.singleTransaction = true});
}

// --owners for the chosen entries: the roles to create, and the roles file's grants to apply
// after the restore ("" when the archive's own go with it, or there are none).
struct TableOwners {
    // Carries the decoded roles file (`kept`), the role statements made from it and the roles
    // still to be created.
    OwnersPlan plan;
    bool privileges = false;  // the archive or its roles file keeps privileges
    std::string grantsList;   // a --use-list of plan.kept->privileges
};

// Collects each role the chosen entries name, as owner or in a grant, and checks them against the
// server before the restore. It changes nothing itself: restoreTables creates the missing roles
// and applies the grants from the plan returned here.
Result<TableOwners> planTableOwners(const Fd& archive, const std::optional<std::string>& rolesFile,
                                    const std::vector<TocEntry>& entries, const std::vector<int>& chosen,
                                    const PgConnection& conn, bool createRoles) {
    TableOwners out;
    OwnersPlan& plan = out.plan;
    if (rolesFile) plan.kept = VELKARO_TRY(decodeRolesFile(*rolesFile, "the archive's roles file"));
    if (plan.kept) plan.statements = roleStatements(plan.kept->roles);
    const std::set<std::string> existing = VELKARO_TRY(existingRoles(conn));
    // `known` is what listedOwner may recognise: the server's roles plus those the roles file
    // would create. `existing` stays apart, because missingRoles has to tell the two groups from
    // each other.
    std::set<std::string> known = existing;
    for (const RoleStatement& s : plan.statements)
        if (s.kind == RoleStatement::Kind::create) known.insert(s.role);

    const std::set<int> ids(chosen.begin(), chosen.end());
    std::set<std::string> named;
    std::vector<int> ownAcls;
    // An owner can be named by any kind of chosen entry, whereas the ids of ACL entries are set
    // aside, because the roles they grant to appear only in their SQL text.
    for (const TocEntry& e : entries) {
        if (!ids.contains(e.id)) continue;
        if (std::string owner = listedOwner(e.desc + " " + e.rest, known); !owner.empty())
            named.insert(std::move(owner));
        if (e.desc == "ACL" || e.desc == "DEFAULT ACL") ownAcls.push_back(e.id);
    }
    // An archive taken with its privileges has them among the chosen entries already.
    const bool ownPrivileges = std::ranges::any_of(
        entries, [](const TocEntry& e) { return e.desc == "ACL" || e.desc == "DEFAULT ACL"; });
    if (!ownAcls.empty()) named.merge(grantRoles(VELKARO_TRY(entriesText(archive, useListText(ownAcls)))));
    out.privileges = ownPrivileges || plan.kept.has_value();
    // The kept privileges are themselves a dump with a table of contents, so they are listed like
    // the archive and their entries matched to the chosen ones.
    if (!ownPrivileges && plan.kept) {
        const Fd dump = VELKARO_TRY(memoryFile("privileges", plan.kept->privileges));
        const std::vector<TocEntry> kept = VELKARO_TRY(readTableOfContents(dump));
        const std::vector<int> grants = privilegeEntries(entries, chosen, kept);
        // With no matching grant, grantsList stays empty, which restoreTables reads as nothing to
        // apply after the restore.
        if (!grants.empty()) {
            out.grantsList = useListText(grants);
            named.merge(grantRoles(VELKARO_TRY(entriesText(dump, out.grantsList))));
        }
    }
    // Owners and grantees are judged together, so one refusal covers both, and it comes before a
    // role or table is created.
    auto missing = missingRoles(named, existing, plan.statements, createRoles);
    if (!missing) return fail(missing.error().text + "; nothing was restored");
    plan.missing = std::move(*missing);
    return out;
}

}  // namespace

// The listing goes to a memory file rather than to the child's captured output, which serves only
// for the error text. The archive and the file are inherited in that order, the file as descriptor
// 4.
Result<std::vector<TocEntry>> readTableOfContents(const Fd& archive) {
    const Fd out = VELKARO_TRY(memoryFile("listing", ""));
    ChildRun run = runChild(
        "pg_restore", {"pg_restore", "--list", "--verbose", "--file=/proc/self/fd/4", kInheritedArchive},
        toolEnvironment(), {archive.get(), out.get()});
    if (!run.outcome)
        return std::unexpected(
            wrap("pg_restore --list", std::move(run.outcome).error(), trimSpace(run.output)));
    // pg_restore opens the file anew through /proc, so its writes do not move this descriptor's
    // offset and reading starts at the first byte.
    const std::string listing = VELKARO_TRY(readAll(out, "pg_restore --list output"));
    return parseListing(listing);
}

namespace {

// The target's objects of one kind, as the catalog query names the kind.
std::map<std::string, std::string>& objectsOfKind(TargetObjects& objects, char kind) {
    // The letters are the first column of kObjectsSql; 's' for schemas falls to the default. A new
    // kind in the query needs its own case here, or it would be filed as a schema.
    switch (kind) {
        case 'r': return objects.relations;
        case 't': return objects.types;
        case 'f': return objects.functions;
        default: return objects.schemas;
    }
}

}  // namespace

// Builds maps from an object's listed key to the name shown to an operator. set_config's false
// makes the empty search_path last for the session, so it still holds for the query that follows
// and for later statements on this connection.
Result<TargetObjects> readTargetObjects(const PgConnection& conn) {
    // As pg_dump names argument types: qualified unless in pg_catalog.
    VELKARO_TRY(runStatement(conn, "read objects", "SELECT pg_catalog.set_config('search_path', '', false)"));
    const PgRows rows = VELKARO_TRY(runStatement(conn, "read objects", kObjectsSql));
    TargetObjects out;
    for (const auto& row : rows.rows) {
        // A row of another width, or with a null where a value is needed, is passed over rather
        // than dereferenced.
        if (row.size() != 4) continue;
        const std::optional<std::string>& kind = row[0];
        const std::optional<std::string>& schema = row[1];
        const std::optional<std::string>& name = row[2];
        const std::optional<std::string>& shown = row[3];
        if (!kind || kind->empty() || !schema || !name || !shown) continue;
        // listedKey puts the catalog's names in the form used for lookups; emplace keeps the first
        // entry if two objects share a key. Schemas carry "-" in the schema column, as pg_dump
        // lists objects that belong to none.
        objectsOfKind(out, kind->front()).emplace(listedKey(*schema, *name), *shown);
    }
    return out;
}

// Runs in the order arguments, archive, names, connection, target contents, changes, so that each
// refusal comes as early as its facts are known. Everything up to deferTermination only reads.
Result<TableRestoreResult> restoreTables(const TableRestoreOptions& options) {
    const Phase tell{options, Clock::now()};
    // Only an explicit count above 1 is refused; --jobs 1 agrees with the single transaction and
    // passes.
    if (!options.intoSchema && options.jobs && *options.jobs > 1)
        return fail(ErrorKind::usage,
                    "--jobs " + std::to_string(*options.jobs) +
                        ": tables are restored into the live database in one transaction, so that a "
                        "failure leaves nothing behind, and one transaction is one connection (--jobs "
                        "speeds up the scratch restore of --into-schema)");
    if (options.intoSchema && (options.owners || options.createRoles))
        return fail(ErrorKind::usage,
                    std::string(options.owners ? "--owners" : "--create-roles") +
                        " with --into-schema: the copy is the restoring role's own, to compare and copy back "
                        "from, and is given no owner or privilege of the live tables; leave it out");
    tell("verifying");
    std::string name;
    // `archive` owns the descriptor that `fd` refers to, so it has to stay in scope until the last
    // pg_restore has read from it.
    const SourcedArchive archive = VELKARO_TRY(options.source.take(name));
    const Fd& fd = archive.verified.fd;
    const std::vector<TocEntry> entries = VELKARO_TRY(readTableOfContents(fd));
    const SelectRequest request{options.tables, options.schemas, options.dependents,
                                options.intoSchema.has_value()};
    // Resolved before connecting, so a misspelt table is reported without touching the server.
    const std::vector<int> named = VELKARO_TRY(namedEntries(entries, request));

    tell("connecting");
    PgConnection conn = VELKARO_TRY(connectDatabase(options.connString, options.password));
    const RoleInfo role = VELKARO_TRY(currentRole(conn));
    VELKARO_TRY(refuseSuperuser(role, options.allowSuperuser,
                                "restore as a role that owns the target's schemas, without SUPERUSER"));
    const std::string database = connectedDatabase(conn);
    // A copy goes into a schema that must not exist yet, so clashes with live objects cannot arise
    // and the catalog is not read.
    const TargetObjects target = options.intoSchema ? TargetObjects{} : VELKARO_TRY(readTargetObjects(conn));
    const Selection selection = selectEntries(entries, named, request, target);

    // Filled by position, so the values must follow the field order of TableRestoreResult. The
    // zero, the two false flags and the empty role list are seconds, owners, privileges and
    // createdRoles, the first set at the end and the rest on the live path.
    TableRestoreResult result{archive.location,
                              options.shown,
                              {},
                              static_cast<std::int64_t>(selection.ids.size()),
                              selection.leftOut,
                              options.intoSchema,
                              0,
                              false,
                              false,
                              {}};
    for (const QualifiedName& relation : selection.relations)
        result.relations.push_back(shownName(relation));
    // From here on a termination request is acted on where checkTermination is called, so that
    // cleanup such as dropping the scratch database can run first.
    deferTermination();
    if (const std::optional<std::string>& into = options.intoSchema) {
        VELKARO_TRY(restoreCopy(options, *into, conn, fd, entries, selection, tell));
    } else {
        // Tested before the existing objects: a named table's entries do not create its schema, so
        // without this check pg_restore would fail midway.
        if (!selection.missingSchemas.empty()) {
            std::vector<std::string> shown;
            shown.reserve(selection.missingSchemas.size());
            for (const std::string& s : selection.missingSchemas)
                shown.push_back(shownIdentifier(s));
            return fail("database " + database + " has no schema " + joined(shown, ", no schema ") +
                        ": nothing was restored. Restore the whole schema with --schema " + shown.front() +
                        ", or create it first");
        }
        if (!selection.existing.empty()) return fail(existingRefusal(selection, database));
        // The job count is already known to be 1, so the result is discarded; the call matters for
        // its error when the server has no connection to spare.
        const ConnectionLimits limits = VELKARO_TRY(readConnectionLimits(conn, database));
        (void)VELKARO_TRY(fittingJobs(1, cpuCount(), connectionRoom(limits), 0, "in database " + database));
        // Having a value means "restore with owners", and --create-roles alone is enough to set
        // it.
        std::optional<TableOwners> owners;
        if (options.owners || options.createRoles)
            owners = VELKARO_TRY(planTableOwners(fd, archive.verified.roles, entries, selection.ids, conn,
                                                 options.createRoles));
        // Made before the roles are created, so that a failure here leaves no new roles behind.
        const Fd list = VELKARO_TRY(memoryFile("use-list", useListText(selection.ids)));
        // Roles go in ahead of pg_restore, whose ownership statements name them. They are created
        // outside its transaction, so a restore that fails afterwards does not take them back.
        if (owners && !owners->plan.missing.empty()) {
            tell("creating roles");
            result.createdRoles = VELKARO_TRY(createMissingRoles(conn, owners->plan));
        }
        tell("restoring");
        VELKARO_TRY(runPgRestore(fd, conn, 1, tell.latest("restoring"),
                                 {.list = &list, .singleTransaction = true, .owners = owners.has_value()}));
        // Runs only for grants from the roles file; the archive's own ACL entries were among the
        // chosen ids and went in with the restore.
        if (owners && owners->plan.kept && !owners->grantsList.empty()) {
            tell("applying privileges");
            // The restore is already committed at this point, so the message says what is in place
            // and what remains to be done instead of "nothing was restored".
            if (auto applied = applyGrants(owners->plan.kept->privileges, owners->grantsList, conn); !applied)
                return fail("restored " + joined(result.relations, ", ") +
                            " with their owners, but not the privileges kept beside the archive, which "
                            "are to be granted by hand: " +
                            applied.error().text);
        }
        result.owners = owners.has_value();
        // True when privileges were kept with the archive at all, even if none of them concerned
        // the chosen entries.
        result.privileges = owners && owners->privileges;
    }
    VELKARO_TRY(checkTermination());
    const std::chrono::duration<double> took = Clock::now() - tell.started;
    result.seconds = took.count();
    return result;
}

}  // namespace velkaro
