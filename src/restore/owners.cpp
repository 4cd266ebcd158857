#include "restore/owners.h"

#include <algorithm>
#include <array>

#include "archives/archive_check.h"
#include "pg/tool_env.h"
#include "sys/child.h"
#include "sys/fs.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// Calls `visit` with each entry of `listing` and its whole line.
template <class Visit>
void forEachEntry(std::string_view listing, Visit visit) {
    while (!listing.empty()) {
        const std::size_t end = std::min(listing.find('\n'), listing.size());
        const std::string_view line = listing.substr(0, end);
        listing.remove_prefix(std::min(end + 1, listing.size()));
        if (const std::string_view entry = listedEntry(line); !entry.empty()) visit(entry, line);
    }
}

// The lines of `listing` whose entry `keep` takes, each with its line break: a --use-list.
template <class Keep>
std::string linesWhere(std::string_view listing, Keep keep) {
    std::string out;
    forEachEntry(listing, [&](std::string_view entry, std::string_view line) {
        if (!keep(entry)) return;
        out += line;
        out += '\n';
    });
    return out;
}

bool isDatabaseEntry(std::string_view entry) {
    return entry.starts_with("DATABASE ") || entry.starts_with("COMMENT - DATABASE ") ||
           entry.starts_with("ACL - DATABASE ");
}

bool isGrantEntry(std::string_view entry) {
    return (entry.starts_with("ACL ") && !entry.starts_with("ACL - DATABASE ")) ||
           entry.starts_with("DEFAULT ACL ");
}

Result<std::string> listing(const Fd& dump, bool create) {
    std::vector<std::string> args = {"pg_restore", "--list"};
    if (create) args.emplace_back("--create");
    args.emplace_back(kInheritedArchive);
    ChildRun run = runChild("pg_restore", args, toolEnvironment(), {dump.get()});
    if (!run.outcome)
        return std::unexpected(
            wrap("pg_restore --list", std::move(run.outcome).error(), trimSpace(run.output)));
    return std::move(run.output);
}

// The database's own entries as SQL text: pg_restore writes them into a file in memory, so that
// nothing it says on standard error is taken for a statement.
Result<std::string> databaseText(const Fd& dump, const std::string& list) {
    const Fd listFile = VELKARO_TRY(memoryFile("database-entries", list));
    const Fd text = VELKARO_TRY(memoryFile("database-text", ""));
    VELKARO_TRY(runTool(
        "pg_restore of the database's entries", "pg_restore",
        {"pg_restore", "--create", "--use-list=/proc/self/fd/4", "--file=/proc/self/fd/5", kInheritedArchive},
        toolEnvironment(), {dump.get(), listFile.get(), text.get()}));
    std::string out;
    std::array<std::byte, 65536> buf{};
    for (;;) {
        const std::size_t n = VELKARO_TRY(readSome(text, "database-text", buf));
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    return out;
}

Result<std::set<std::string>> existingRoles(const PgConnection& target) {
    const PgRows rows =
        VELKARO_TRY(runStatement(target, "read the target's roles", "SELECT rolname FROM pg_roles"));
    std::set<std::string> names;
    for (const auto& row : rows.rows)
        if (const std::optional<std::string>& name = row[0]) names.insert(*name);
    return names;
}

}  // namespace

std::string_view listedEntry(std::string_view line) {
    // "<id>; <tableoid> <oid> <desc> ..."; comment lines start with ";".
    const std::size_t semi = line.find("; ");
    if (semi == std::string_view::npos || semi == 0 || line.front() == ';') return {};
    line.remove_prefix(semi + 2);
    for (int field = 0; field < 2; ++field) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return {};
        line.remove_prefix(space + 1);
    }
    return line;
}

std::string listedOwner(std::string_view entry, const std::set<std::string>& known) {
    for (std::size_t space = entry.find(' '); space != std::string_view::npos;
         space = entry.find(' ', space + 1)) {
        const std::string tail(entry.substr(space + 1));
        if (known.contains(tail)) return tail;
    }
    const std::size_t last = entry.rfind(' ');
    return last == std::string_view::npos ? std::string() : std::string(entry.substr(last + 1));
}

Result<OwnersPlan> planOwners(const Fd& archive, const std::optional<std::string>& rolesFile,
                              const PgConnection& target, bool createRoles) {
    OwnersPlan plan;
    if (rolesFile) plan.kept = VELKARO_TRY(decodeRolesFile(*rolesFile, "the archive's roles file"));
    std::set<std::string> named;
    if (plan.kept) {
        plan.statements = roleStatements(plan.kept->roles);
        for (const RoleStatement& s : plan.statements)
            if (s.kind == RoleStatement::Kind::create) named.insert(s.role);
    }
    const std::set<std::string> existing = VELKARO_TRY(existingRoles(target));
    std::set<std::string> known = existing;
    known.insert(named.begin(), named.end());

    const std::string archiveListing = VELKARO_TRY(listing(archive, true));
    forEachEntry(archiveListing, [&](std::string_view entry, std::string_view /*line*/) {
        if (std::string owner = listedOwner(entry, known); !owner.empty()) named.insert(std::move(owner));
    });

    // The roles file's dump has the database's grants as well; the archive has the rest alone.
    Fd privileges;
    const Fd* databaseSource = &archive;
    std::string databaseListing = archiveListing;
    if (plan.kept) {
        privileges = VELKARO_TRY(memoryFile("privileges", plan.kept->privileges));
        databaseSource = &privileges;
        databaseListing = VELKARO_TRY(listing(privileges, true));
        plan.privilegesList = linesWhere(databaseListing, isGrantEntry);
    }
    const std::string text =
        VELKARO_TRY(databaseText(*databaseSource, linesWhere(databaseListing, isDatabaseEntry)));
    const std::string quoted = VELKARO_TRY(quoteIdentifier(target, connectedDatabase(target)));
    plan.database = databaseStatements(text, quoted);
    if (!plan.database.owner.empty()) named.insert(plan.database.owner);

    for (const std::string& role : named)
        if (!existing.contains(role)) plan.missing.push_back(role);
    if (!plan.missing.empty() && !createRoles)
        return fail("the target's cluster lacks roles the archive names: " + joined(plan.missing, ", ") +
                    " (create them, or pass --create-roles)");
    return plan;
}

Result<std::vector<std::string>> createMissingRoles(const PgConnection& target, const OwnersPlan& plan) {
    if (plan.missing.empty()) return std::vector<std::string>{};
    const std::set<std::string> missing(plan.missing.begin(), plan.missing.end());
    std::set<std::string> kept;
    for (const RoleStatement& s : plan.statements)
        if (s.kind == RoleStatement::Kind::create) kept.insert(s.role);

    VELKARO_TRY(runStatement(target, "create roles", "BEGIN"));
    const auto created = [&]() -> Result<std::vector<std::string>> {
        std::vector<std::string> names;
        for (const std::string& role : plan.missing) {
            if (kept.contains(role)) continue;
            const std::string quoted = VELKARO_TRY(quoteIdentifier(target, role));
            VELKARO_TRY(runStatement(target, "create role " + role, "CREATE ROLE " + quoted + " NOLOGIN"));
            names.push_back(role);
        }
        for (const RoleStatement& s : plan.statements) {
            if (s.kind == RoleStatement::Kind::session) {
                VELKARO_TRY(runStatement(target, "create roles", s.sql));
                continue;
            }
            if (s.kind == RoleStatement::Kind::other || !missing.contains(s.role)) continue;
            const std::string sql = s.kind == RoleStatement::Kind::membership ? withoutGrantor(s) : s.sql;
            VELKARO_TRY(runStatement(target, "create role " + s.role, sql));
            if (s.kind == RoleStatement::Kind::create) names.push_back(s.role);
        }
        VELKARO_TRY(runStatement(target, "create roles", "COMMIT"));
        return names;
    }();
    if (!created) (void)runStatement(target, "create roles", "ROLLBACK", {}, OnStop::finish);
    return created;
}

Result<void> applyPrivileges(const OwnersPlan& plan, const PgConnection& target) {
    if (plan.kept && !plan.privilegesList.empty()) {
        const Fd privileges = VELKARO_TRY(memoryFile("privileges", plan.kept->privileges));
        const Fd list = VELKARO_TRY(memoryFile("grants", plan.privilegesList));
        const std::string serviceText = VELKARO_TRY(serviceFileText(target));
        const Fd service = VELKARO_TRY(memoryFile("pg_service.conf", serviceText));
        std::vector<std::string> env = toolEnvironment();
        env.emplace_back("PGSERVICEFILE=/proc/self/fd/4");
        VELKARO_TRY(runTool("pg_restore of the privileges", "pg_restore",
                            {"pg_restore", "--exit-on-error", "--no-password", "--single-transaction",
                             "--use-list=/proc/self/fd/5", "--dbname=service=" + std::string(kServiceName),
                             kInheritedArchive},
                            env, {privileges.get(), service.get(), list.get()}));
    }
    VELKARO_TRY(runStatement(target, "apply the database's settings", "BEGIN"));
    const auto applied = [&]() -> Result<void> {
        if (!plan.database.owner.empty()) {
            const std::string db = VELKARO_TRY(quoteIdentifier(target, connectedDatabase(target)));
            const std::string owner = VELKARO_TRY(quoteIdentifier(target, plan.database.owner));
            VELKARO_TRY(runStatement(target, "give the database its owner",
                                     "ALTER DATABASE " + db + " OWNER TO " + owner));
        }
        for (const std::string& sql : plan.database.apply)
            VELKARO_TRY(runStatement(target, "apply the database's settings", sql));
        VELKARO_TRY(runStatement(target, "apply the database's settings", "COMMIT"));
        return {};
    }();
    if (!applied) (void)runStatement(target, "apply the database's settings", "ROLLBACK", {}, OnStop::finish);
    return applied;
}

}  // namespace velkaro
