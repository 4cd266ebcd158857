#include "ctl/preflight.h"

#include <charconv>

#include "config/dburl.h"
#include "config/settings.h"
#include "pg/connection.h"
#include "sys/child.h"
#include "sys/fs.h"
#include "sys/host.h"
#include "sys/path.h"
#include "sys/secure_random.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// What pg_dump dumps: relations outside the system schemas that no extension owns.
constexpr std::string_view kUserRelations =
    " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
    " WHERE n.nspname NOT IN ('pg_catalog', 'information_schema')"
    " AND n.nspname NOT LIKE 'pg\\_toast%' AND n.nspname NOT LIKE 'pg\\_temp\\_%'"
    " AND NOT EXISTS (SELECT FROM pg_depend d WHERE d.classid = 'pg_class'::regclass"
    " AND d.objid = c.oid AND d.deptype = 'e')";

struct ReadCheck {
    std::string_view what;     // the statement's name in an error
    std::string_view objects;  // SELECT name, readable ...
    std::string_view where;    // what narrows kUserRelations, or "" for a query of its own
};

constexpr ReadCheck kSchemas = {
    "schema usage",
    "SELECT DISTINCT format('%I', n.nspname) AS name, has_schema_privilege(n.oid, 'USAGE') AS readable",
    " AND c.relkind IN ('r', 'p', 'm', 'S')"};
constexpr ReadCheck kTables = {
    "table privileges",
    "SELECT format('%I.%I', n.nspname, c.relname) AS name, has_table_privilege(c.oid, 'SELECT') AS readable",
    " AND c.relkind IN ('r', 'p', 'm')"};
constexpr ReadCheck kSequences = {"sequence privileges",
                                  "SELECT format('%I.%I', n.nspname, c.relname) AS name, "
                                  "has_sequence_privilege(c.oid, 'SELECT') AS readable",
                                  " AND c.relkind = 'S'"};
// pg_dump reads with row_security off, which fails on a table whose policies apply to the role:
// not its owner (or FORCE ROW LEVEL SECURITY), neither superuser nor BYPASSRLS.
constexpr ReadCheck kRowSecurity = {
    "row security",
    "SELECT format('%I.%I', n.nspname, c.relname) AS name, "
    "(SELECT rolsuper OR rolbypassrls FROM pg_roles WHERE rolname = current_user) "
    "OR (pg_has_role(c.relowner, 'USAGE') AND NOT c.relforcerowsecurity) AS readable",
    " AND c.relkind = 'r' AND c.relrowsecurity"};
// The server's own rule for reading a large object, as one query that every version since 9.0
// runs (has_largeobject_privilege is newer than 15): a superuser, lo_compat_privileges, or SELECT
// in its ACL (the owner's default one when it has none) for PUBLIC or a role this one acts as.
constexpr ReadCheck kLargeObjects = {
    "large object privileges",
    "SELECT 'large object ' || m.oid AS name, "
    "(SELECT rolsuper FROM pg_roles WHERE rolname = current_user) "
    "OR current_setting('lo_compat_privileges')::boolean "
    "OR EXISTS (SELECT FROM aclexplode(coalesce(m.lomacl, acldefault('L', m.lomowner))) a "
    "WHERE a.privilege_type = 'SELECT' AND (a.grantee = 0 OR pg_has_role(a.grantee, 'USAGE'))) AS readable "
    "FROM pg_largeobject_metadata m",
    ""};

// The count of all, of the unreadable, and the first unreadable names: at least one row, whose
// name is NULL when every object can be read.
std::string countStatement(const ReadCheck& check) {
    std::string objects(check.objects);
    if (!check.where.empty()) objects.append(kUserRelations).append(check.where);
    return "WITH objects AS (" + objects +
           ") SELECT (SELECT count(*) FROM objects), (SELECT count(*) FROM objects WHERE NOT readable), "
           "named.name FROM (SELECT 1) one LEFT JOIN (SELECT name FROM objects WHERE NOT readable "
           "ORDER BY name LIMIT $1) named ON true";
}

std::int64_t number(const std::optional<std::string>& text) {
    std::int64_t value = 0;
    if (text) (void)std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
}

Result<ReadableCount> countReadable(const PgConnection& conn, const ReadCheck& check) {
    const PgRows rows = VELKARO_TRY(
        runStatement(conn, check.what, countStatement(check), {std::to_string(kUnreadableNamed)}));
    ReadableCount count;
    for (const auto& row : rows.rows) {
        count.total = number(row[0]);
        count.unreadable = number(row[1]);
        if (const std::optional<std::string>& name = row[2]; name.has_value())
            count.firstUnreadable.push_back(name.value());
    }
    return count;
}

std::string firstNames(const ReadableCount& c) {
    std::string text = joined(c.firstUnreadable, ", ");
    if (c.unreadable > static_cast<std::int64_t>(c.firstUnreadable.size())) text += ", ...";
    return text;
}

void judgeCount(ServerReport& r, const ReadableCount& c, std::string_view noun, std::string_view verb,
                std::string_view remedy) {
    if (c.unreadable == 0) return;
    r.blockers.push_back("role " + r.role + " " + std::string(verb) + " " + std::to_string(c.unreadable) +
                         " of " + std::to_string(c.total) + " " + std::string(noun) + ": " + firstNames(c) +
                         " (" + std::string(remedy) + ")");
}

// Every statement in one READ ONLY transaction, rolled back whatever happened in it.
Result<void> readCatalogs(const PgConnection& conn, ServerReport& r) {
    VELKARO_TRY(runStatement(conn, "begin", "BEGIN READ ONLY"));
    const auto read = [&]() -> Result<void> {
        const PgRows who = VELKARO_TRY(runStatement(
            conn, "server version",
            "SELECT current_setting('server_version'), current_setting('server_version_num'), current_user"));
        if (who.rows.size() != 1 || !who.rows[0][0] || !who.rows[0][1] || !who.rows[0][2])
            return fail("server version: no answer");
        r.serverVersion = *who.rows[0][0];
        const std::int64_t num = number(who.rows[0][1]);
        r.serverMajor = static_cast<int>(num >= 100000 ? num / 10000 * 100 : num / 100);
        r.role = *who.rows[0][2];
        r.schemas = VELKARO_TRY(countReadable(conn, kSchemas));
        r.tables = VELKARO_TRY(countReadable(conn, kTables));
        r.sequences = VELKARO_TRY(countReadable(conn, kSequences));
        r.rowSecurity = VELKARO_TRY(countReadable(conn, kRowSecurity));
        r.largeObjects = VELKARO_TRY(countReadable(conn, kLargeObjects));
        return {};
    }();
    auto ended = runStatement(conn, "rollback", "ROLLBACK");
    VELKARO_TRY(read);
    if (!ended) return std::unexpected(ended.error());
    return {};
}

void judgeVersions(ServerReport& r) {
    if (!r.serverMajor || !r.pgDumpMajor || *r.pgDumpMajor >= *r.serverMajor) return;
    r.blockers.push_back("pg_dump " + majorText(*r.pgDumpMajor) + " is older than the server (PostgreSQL " +
                         majorText(*r.serverMajor) +
                         "), and pg_dump refuses a newer server: install pg_dump " +
                         majorText(*r.serverMajor) + " or newer");
}

void checkDatabase(ServerReport& r) {
    auto target = pgConnWithoutPassword(databaseUrlSetting());
    if (!target) {
        r.connectError = target.error().text;
        r.blockers.emplace_back("no connection tried: the settings refuse DATABASE_URL");
        return;
    }
    // A run hands pg_dump PGPASSWORD set to the URL's password, empty when it has none, and libpq
    // then reads the password file: an inherited PGPASSWORD never counts.
    if (target->password.empty()) unsetEnvironmentVariable("PGPASSWORD");
    auto conn = connectDatabase(target->connString, target->password);
    if (!conn) {
        r.connectError = conn.error().text;
        r.blockers.push_back("cannot connect as a run would: " + conn.error().text);
        return;
    }
    if (auto read = readCatalogs(*conn, r); !read) {
        r.blockers.push_back("cannot read the catalogs: " + read.error().text);
        return;
    }
    judgeVersions(r);
    judgeCount(r, r.schemas, "schemas", "lacks USAGE on", "GRANT USAGE ON SCHEMA ...");
    judgeCount(r, r.tables, "tables", "cannot read", "GRANT SELECT, or GRANT pg_read_all_data");
    judgeCount(r, r.sequences, "sequences", "cannot read", "GRANT SELECT, or GRANT pg_read_all_data");
    judgeCount(r, r.rowSecurity, "tables", "meets row security policies on", "ALTER ROLE ... BYPASSRLS");
    judgeCount(r, r.largeObjects, "large objects", "cannot read",
               "GRANT SELECT ON LARGE OBJECT <oid> to it, or make it the owner; pg_read_all_data does not "
               "cover large objects");
}

// The nearest directory at or above `dir` that exists: what a run creates its directory in.
Result<std::string> existingDirectory(const std::string& dir) {
    std::string path = dir;
    for (;;) {
        auto st = statPath(path);
        if (st) {
            if (!S_ISDIR(st->st_mode)) return fail("mkdir " + path + ": not a directory");
            return path;
        }
        if (!isGone(st.error()) || path == "/") return std::unexpected(st.error());
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

// A run sets its directory to 0700 each time, which only the owner (or root) may do.
void checkOwner(const std::string& dir, ServerReport& r) {
    auto st = statPath(dir);
    const unsigned me = effectiveUserId();
    if (!st || st->st_uid == me || me == 0) return;
    r.blockers.push_back("backup directory " + dir + " is owned by uid " + std::to_string(st->st_uid) +
                         ", not by this user (uid " + std::to_string(me) +
                         "), so a run cannot chmod it to 0700");
}

// A file the run would write: made exclusively under an unpredictable name, never through a link,
// and removed at once.
void probeDirectory(const std::string& dir, ServerReport& r) {
    auto existing = existingDirectory(dir);
    if (!existing) {
        r.directoryProblem = existing.error().text;
        r.blockers.push_back("backup directory " + dir + ": " + existing.error().text);
        return;
    }
    r.directory = *existing;
    if (*existing != dir) r.directoryProblem = "does not exist yet; a run creates it in " + *existing;
    const std::string probe =
        joinPath(*existing, ".velkaro-probe-" + lowerHex(secureRandomPart("velkaro-backupctl")));
    auto file = createNewFile(probe, 0600);
    if (!file) {
        r.directoryProblem = file.error().text;
        r.blockers.push_back("backup directory " + *existing +
                             " is not writable by this user: " + file.error().text);
        return;
    }
    auto closed = closeFile(*file, probe);
    auto removed = removePath(probe);
    if (!closed || !removed) {
        r.directoryProblem = (!closed ? closed : removed).error().text;
        r.blockers.push_back("backup directory " + *existing + ": " + r.directoryProblem);
        return;
    }
    r.directoryWritable = true;
    checkOwner(dir, r);
}

}  // namespace

std::optional<int> majorVersion(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!isAsciiDigit(static_cast<unsigned char>(text[at])) || (at > 0 && text[at - 1] != ' ')) continue;
        int first = 0;
        const char* end = text.data() + text.size();
        const auto major = std::from_chars(text.data() + at, end, first);
        if (major.ec != std::errc() || first <= 0 || first >= 10000) return std::nullopt;
        if (first >= 10) return first * 100;
        // Before 10, the first two numbers name the major version.
        int second = 0;
        if (major.ptr == end || *major.ptr != '.') return std::nullopt;
        const auto minor = std::from_chars(major.ptr + 1, end, second);
        if (minor.ec != std::errc() || second >= 100) return std::nullopt;
        return first * 100 + second;
    }
    return std::nullopt;
}

std::string majorText(int major) {
    if (major >= 1000) return std::to_string(major / 100);
    return std::to_string(major / 100) + "." + std::to_string(major % 100);
}

ServerReport checkServer(const ConfigReport& config) {
    ServerReport r;
    if (!config.pgDump.version.empty()) r.pgDumpMajor = majorVersion(config.pgDump.version);
    checkDatabase(r);
    if (config.directory.empty()) {
        r.directoryProblem = "no backup directory: the settings refuse it";
    } else {
        probeDirectory(config.directory, r);
    }
    return r;
}

}  // namespace velkaro
