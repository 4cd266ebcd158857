/*
 * Works out which roles an archive needs on a target cluster, creates the ones that are absent,
 * and puts back grants and the database's own settings. pg_restore does the reading of archives:
 * its listing gives the owners, and its SQL output gives the database's statements. Planning comes
 * first and only reads the target; the resulting OwnersPlan is then handed to the step that
 * creates roles and to the step that applies privileges. That order matters, because an ALTER
 * DATABASE ... OWNER TO or a GRANT fails while the role it names does not exist. Lists, dumps and
 * connection settings reach pg_restore as files in memory, passed as inherited descriptors.
 */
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
        // A last line without a line break ends at the end of the text: find gives npos, and both
        // min calls keep the cut inside the view.
        const std::size_t end = std::min(listing.find('\n'), listing.size());
        const std::string_view line = listing.substr(0, end);
        listing.remove_prefix(std::min(end + 1, listing.size()));
        if (const std::string_view entry = listedEntry(line); !entry.empty()) visit(entry, line);
    }
}

// The lines of `listing` whose entry `keep` takes, each with its line break: a --use-list.
template <class Keep>
std::string linesWhere(std::string_view listing, Keep keep) {
    // Whole lines are copied, not just entries, because pg_restore finds an entry by the id at the
    // head of its line.
    std::string out;
    forEachEntry(listing, [&](std::string_view entry, std::string_view line) {
        if (!keep(entry)) return;
        out += line;
        out += '\n';
    });
    return out;
}

// The "-" stands where a schema would, so "ACL - DATABASE " is a grant on the database itself,
// while "ACL public TABLE ..." belongs to isGrantEntry. No entry satisfies both tests, so no grant
// is applied by both routes.
bool isDatabaseEntry(std::string_view entry) {
    return entry.starts_with("DATABASE ") || entry.starts_with("COMMENT - DATABASE ") ||
           entry.starts_with("ACL - DATABASE ");
}

bool isGrantEntry(std::string_view entry) {
    // "DEFAULT ACL " needs its own test, since such an entry does not begin with "ACL ".
    return (entry.starts_with("ACL ") && !entry.starts_with("ACL - DATABASE ")) ||
           entry.starts_with("DEFAULT ACL ");
}

// With `create`, the listing includes the DATABASE entry and what hangs on it; pg_restore leaves
// that entry out otherwise, and isDatabaseEntry would find nothing to pick.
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

// The entries of `list` as SQL text: pg_restore writes them into a file in memory, so that
// nothing it says on standard error is taken for a statement.
Result<std::string> restoredText(const Fd& dump, const std::string& list, bool create) {
    const Fd listFile = VELKARO_TRY(memoryFile("entries", list));
    const Fd text = VELKARO_TRY(memoryFile("entries-text", ""));
    std::vector<std::string> args = {"pg_restore"};
    if (create) args.emplace_back("--create");
    // The numbers follow the order of the descriptors given to runTool: the dump comes first, the
    // list second as 4, the text third as 5. Reordering one without the other hands pg_restore the
    // wrong file.
    args.insert(args.end(), {"--use-list=/proc/self/fd/4", "--file=/proc/self/fd/5", kInheritedArchive});
    VELKARO_TRY(runTool("pg_restore of the " + std::string(create ? "database's entries" : "privileges"),
                        "pg_restore", args, toolEnvironment(), {dump.get(), listFile.get(), text.get()}));
    std::string out;
    // pg_restore opens /proc/self/fd/5 anew and so writes at a position of its own; this
    // descriptor still stands at the start, and reading needs no seek.
    std::array<std::byte, 65536> buf{};
    for (;;) {
        const std::size_t n = VELKARO_TRY(readSome(text, "entries-text", buf));
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    return out;
}

// Cuts one word of a privilege statement off `rest`: a bare word, a quoted identifier (unquoted,
// `quoted` set), or one character of punctuation; "" at the end.
std::string nextWord(std::string_view& rest, bool& quoted) {
    quoted = false;
    std::size_t at = 0;
    while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\n' || rest[at] == '\t' || rest[at] == '\r'))
        ++at;
    rest.remove_prefix(at);
    if (rest.empty()) return {};
    std::string word;
    if (rest.front() == '"' || rest.front() == '\'') {
        const char quote = rest.front();
        // A doubled quote inside stands for one: "a""b" yields a"b. A quote that is never closed
        // takes the rest of the text, and the min below keeps the cut within it.
        std::size_t i = 1;
        for (; i < rest.size(); ++i) {
            if (rest[i] != quote) {
                word += rest[i];
            } else if (i + 1 < rest.size() && rest[i + 1] == quote) {
                word += quote;
                ++i;
            } else {
                break;
            }
        }
        rest.remove_prefix(std::min(i + 1, rest.size()));
        // A literal is no name: it stands as punctuation would.
        quoted = quote == '"';
        return quoted ? word : std::string("'");
    }
    // The dot is not listed, so public.orders stays one word. The quote marks are there to end a
    // bare word: public."Order" gives public. and then Order, quoted.
    constexpr std::string_view kPunctuation = "(),;\"'";
    if (kPunctuation.find(rest.front()) != std::string_view::npos) {
        word = rest.substr(0, 1);
        rest.remove_prefix(1);
        return word;
    }
    // The first character is neither space nor punctuation here, so at least one is taken and a
    // caller's loop moves forward on every call.
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n' && rest[end] != '\t' &&
           rest[end] != '\r' && kPunctuation.find(rest[end]) == std::string_view::npos)
        ++end;
    word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

}  // namespace

// Read from pg_roles, which an ordinary role may query, unlike pg_authid. The names are plain, not
// quoted as identifiers, which is the form the sets of names here are compared in.
Result<std::set<std::string>> existingRoles(const PgConnection& target) {
    const PgRows rows =
        VELKARO_TRY(runStatement(target, "read the target's roles", "SELECT rolname FROM pg_roles"));
    std::set<std::string> names;
    for (const auto& row : rows.rows)
        if (const std::optional<std::string>& name = row[0]) names.insert(*name);
    return names;
}

// The roles to create, sorted and without duplicates. Without `createRoles`, any named role that
// is absent is an error listing them all; with it, the groups those roles join are added. For
// example, with app missing and the roles file both creating app and putting it in staff, an
// absent staff is added too.
Result<std::vector<std::string>> missingRoles(const std::set<std::string>& named,
                                              const std::set<std::string>& existing,
                                              const std::vector<RoleStatement>& statements,
                                              bool createRoles) {
    std::set<std::string> missing;
    for (const std::string& role : named)
        if (!existing.contains(role)) missing.insert(role);
    if (!missing.empty() && !createRoles)
        return fail("the target's cluster lacks roles the archive names: " +
                    joined(std::vector<std::string>(missing.begin(), missing.end()), ", ") +
                    " (create them, or pass --create-roles)");
    std::set<std::string> kept;
    for (const RoleStatement& s : statements)
        if (s.kind == RoleStatement::Kind::create) kept.insert(s.role);
    // A role made from the roles file gets its memberships, so its groups must be there too.
    for (bool grew = true; grew;) {
        grew = false;
        // A group added late in a pass may have memberships earlier in the list, so passes repeat
        // until one adds nothing. Only an insert that was new counts as growth, which also ends
        // the loop when memberships form a circle.
        for (const RoleStatement& s : statements)
            if (s.kind == RoleStatement::Kind::membership && missing.contains(s.role) &&
                kept.contains(s.role) && !existing.contains(s.group) && missing.insert(s.group).second)
                grew = true;
    }
    return std::vector<std::string>(missing.begin(), missing.end());
}

// Made without --create, so the text holds no CREATE DATABASE and no reconnection to a new one.
Result<std::string> entriesText(const Fd& dump, const std::string& list) {
    return restoredText(dump, list, false);
}

// Collects the roles that privilege statements name, unquoted and each once. GRANT SELECT ON TABLE
// public.orders TO app, "Audit Team" WITH GRANT OPTION; gives app and Audit Team. PUBLIC is left
// out because it is a keyword, not a role, but a quoted "PUBLIC" counts as a name.
std::set<std::string> grantRoles(std::string_view sql) {
    std::set<std::string> roles;
    for (const RoleStatement& s : roleStatements(sql)) {
        std::string_view rest = s.sql;
        std::vector<std::pair<std::string, bool>> words;  // each with whether it was quoted
        for (bool quoted = false;;) {
            std::string w = nextWord(rest, quoted);
            // An empty word alone does not mean the end: the quoted identifier "" is empty as
            // well, and only the flag tells them apart.
            if (w.empty() && !quoted) break;
            words.emplace_back(std::move(w), quoted);
        }
        const auto bare = [&](std::size_t i, std::string_view w) {
            return i < words.size() && !words[i].second && words[i].first == w;
        };
        // Keywords are written in upper case and a name that is one is quoted, so a bare TO is
        // the clause whatever the object's name.
        const auto namesAfter = [&](std::size_t i) {
            for (; i < words.size(); ++i) {
                const auto& [w, quoted] = words[i];
                if (!quoted && (w == "," || w == "GROUP")) continue;
                if (!quoted &&
                    (w == ";" || w == "WITH" || w == "GRANTED" || w == "CASCADE" || w == "RESTRICT"))
                    return;
                if (quoted || w != "PUBLIC") roles.insert(w);
            }
        };
        if (bare(0, "SET") && bare(1, "SESSION") && bare(2, "AUTHORIZATION") && words.size() > 3) {
            // Bare DEFAULT returns to the session's original user and names no role; quoted, it is
            // a role of that name.
            if (words[3].second || words[3].first != "DEFAULT") roles.insert(words[3].first);
            continue;
        }
        // ALTER DEFAULT PRIVILEGES carries its own GRANT or REVOKE, so its roles stand in two
        // places: after FOR ROLE and after the inner TO or FROM. FOR ROLE app ... GRANT SELECT ON
        // TABLES TO reader gives app and reader.
        const bool grant = bare(0, "GRANT") || (bare(0, "ALTER") && bare(1, "DEFAULT"));
        const bool revoke = bare(0, "REVOKE");
        if (!grant && !revoke) continue;
        std::size_t clause = words.size();
        for (std::size_t i = 0; i < words.size(); ++i) {
            if ((bare(i, "FOR") && (bare(i + 1, "ROLE") || bare(i + 1, "USER"))) && i + 2 < words.size())
                roles.insert(words[i + 2].first);
            if (bare(i, "TO") || bare(i, "FROM")) clause = i;
        }
        if (clause < words.size()) namesAfter(clause + 1);
    }
    return roles;
}

// Runs the entries of `list` from `dump` on the target in a single transaction, so either all of
// the grants hold or none. The command line carries only a service name; the connection's settings
// are in the service file, and --no-password makes a missing password an error instead of a
// prompt.
Result<void> applyGrants(const std::string& dump, const std::string& list, const PgConnection& target) {
    const Fd privileges = VELKARO_TRY(memoryFile("privileges", dump));
    const Fd listFile = VELKARO_TRY(memoryFile("grants", list));
    const std::string serviceText = VELKARO_TRY(serviceFileText(target));
    const Fd service = VELKARO_TRY(memoryFile("pg_service.conf", serviceText));
    std::vector<std::string> env = toolEnvironment();
    env.emplace_back("PGSERVICEFILE=/proc/self/fd/4");
    // Here descriptor 4 is the service file and 5 the list, unlike in restoredText; the paths
    // above and the order of this set must change together.
    return runTool(
        "pg_restore of the privileges", "pg_restore",
        {"pg_restore", "--exit-on-error", "--no-password", "--single-transaction",
         "--use-list=/proc/self/fd/5", "--dbname=service=" + std::string(kServiceName), kInheritedArchive},
        env, {privileges.get(), service.get(), listFile.get()});
}

// From "215; 1259 16402 TABLE public orders app" this returns "TABLE public orders app". Comment
// lines and lines with too few fields give an empty view, which forEachEntry skips. The result
// points into `line` and lives no longer than its text.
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

// The owner ends the entry, but names may hold spaces, so the longest tail that is a known role
// wins: with "app user" known, "TABLE public orders app user" gives app user even if user is a
// role too. If no tail is known, the last word is taken, so that an absent role can still be
// reported. An entry ending in a space has no owner and gives "".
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
        // Roles the file creates are wanted even when they own nothing in the archive.
        for (const RoleStatement& s : plan.statements)
            if (s.kind == RoleStatement::Kind::create) named.insert(s.role);
    }
    const std::set<std::string> existing = VELKARO_TRY(existingRoles(target));
    // listedOwner needs the full set before the first entry is read: a name with a space is
    // recognised only if it is already known.
    std::set<std::string> known = existing;
    known.insert(named.begin(), named.end());

    const std::string archiveListing = VELKARO_TRY(listing(archive, true));
    forEachEntry(archiveListing, [&](std::string_view entry, std::string_view /*line*/) {
        if (std::string owner = listedOwner(entry, known); !owner.empty()) named.insert(std::move(owner));
    });

    // The roles file's dump has the database's grants as well; the archive has the rest alone.
    Fd privileges;
    // The source and its listing switch together, since the ids in a list mean something only for
    // the dump they were listed from.
    const Fd* databaseSource = &archive;
    std::string databaseListing = archiveListing;
    if (plan.kept) {
        privileges = VELKARO_TRY(memoryFile("privileges", plan.kept->privileges));
        databaseSource = &privileges;
        databaseListing = VELKARO_TRY(listing(privileges, true));
        plan.privilegesList = linesWhere(databaseListing, isGrantEntry);
    }
    const std::string text =
        VELKARO_TRY(restoredText(*databaseSource, linesWhere(databaseListing, isDatabaseEntry), true));
    const std::string quoted = VELKARO_TRY(quoteIdentifier(target, connectedDatabase(target)));
    plan.database = databaseStatements(text, quoted);
    if (!plan.database.owner.empty()) named.insert(plan.database.owner);

    // Comes last because `named` is complete only now, with the database's owner read from the SQL
    // text.
    plan.missing = VELKARO_TRY(missingRoles(named, existing, plan.statements, createRoles));
    return plan;
}

// Creates the plan's missing roles in one transaction and returns the names created; on failure
// none remains. Roles that already exist are not altered, even if the roles file describes them
// differently.
Result<std::vector<std::string>> createMissingRoles(const PgConnection& target, const OwnersPlan& plan) {
    if (plan.missing.empty()) return std::vector<std::string>{};
    const std::set<std::string> missing(plan.missing.begin(), plan.missing.end());
    std::set<std::string> kept;
    for (const RoleStatement& s : plan.statements)
        if (s.kind == RoleStatement::Kind::create) kept.insert(s.role);

    VELKARO_TRY(runStatement(target, "create roles", "BEGIN"));
    // VELKARO_TRY leaves only this lambda, so every failure inside, a failed COMMIT included,
    // reaches the one ROLLBACK below.
    const auto created = [&]() -> Result<std::vector<std::string>> {
        std::vector<std::string> names;
        for (const std::string& role : plan.missing) {
            // Roles without a CREATE in the roles file are made bare first, so that a membership
            // below can name such a group.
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
            // Counted at the CREATE alone; a role's other statements would list its name again.
            if (s.kind == RoleStatement::Kind::create) names.push_back(s.role);
        }
        VELKARO_TRY(runStatement(target, "create roles", "COMMIT"));
        return names;
    }();
    // The rollback's own result is dropped so that the caller gets the error that caused it.
    if (!created) (void)runStatement(target, "create roles", "ROLLBACK", {}, OnStop::finish);
    return created;
}

Result<void> applyPrivileges(const OwnersPlan& plan, const PgConnection& target) {
    // The grants commit in pg_restore's own session before the transaction below opens, so a
    // failure there undoes only the owner and the settings.
    if (plan.kept && !plan.privilegesList.empty())
        VELKARO_TRY(applyGrants(plan.kept->privileges, plan.privilegesList, target));
    VELKARO_TRY(runStatement(target, "apply the database's settings", "BEGIN"));
    const auto applied = [&]() -> Result<void> {
        // The owner goes first, since changing it rewrites the old owner's entries in the
        // database's privileges; grants among the later statements then build on the final owner.
        // An empty owner leaves the present one.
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
