/*
 * Works out how many more sessions a server would accept and names the limit that decides it.
 * readConnectionLimits fills a ConnectionLimits from one query row, and connectionRoom turns that
 * into a number and a phrase without touching the server. The two share no state, so the
 * arithmetic can be run on figures written by hand. The figures are a snapshot: sessions opened
 * after the query are not in them.
 */
#include "pg/connection_room.h"

#include <charconv>
#include <limits>

namespace velkaro {
namespace {

std::string inUse(int used) {
    return ", " + std::to_string(used) + " in use";
}

// Falls back to `otherwise` for NULL, for text that is not wholly a number ("12x") and for one too
// large for int, so a caller picks a fallback that suits the column.
int number(const std::optional<std::string>& value, int otherwise) {
    if (!value) return otherwise;
    int out = otherwise;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), out);
    return error == std::errc{} && end == value->data() + value->size() ? out : otherwise;
}

}  // namespace

// Starts from the largest int and lets each limit that applies lower it. The comparison is strict,
// so on a tie the limit considered first keeps its text; the order of the calls is therefore part
// of the result.
ConnectionRoom connectionRoom(const ConnectionLimits& l) {
    ConnectionRoom room{std::numeric_limits<int>::max(), {}};
    const auto consider = [&room](int connections, std::string bound) {
        if (connections < room.connections) room = {connections, std::move(bound)};
    };
    // The server skips both limits for a superuser (and counts the new session itself: "> limit").
    if (!l.superuser && !l.database.empty() && l.databaseLimit >= 0)
        consider(l.databaseLimit - l.databaseUsed,
                 "database connection limit " + std::to_string(l.databaseLimit) + inUse(l.databaseUsed));
    if (!l.superuser && l.roleLimit >= 0)
        consider(l.roleLimit - l.roleUsed,
                 "role connection limit " + std::to_string(l.roleLimit) + inUse(l.roleUsed));
    // The text is built beside the sum so that it names just the slots taken off. With 100
    // connections, 3 and 2 reserved and 40 in use, an ordinary role gets 100 - 5 - 40 = 55.
    std::string server = "max_connections " + std::to_string(l.maxConnections);
    int reserved = 0;
    if (!l.superuser && l.superuserReserved > 0) {
        reserved += l.superuserReserved;
        server += " less " + std::to_string(l.superuserReserved) + " reserved for superusers";
    }
    if (!l.superuser && !l.mayUseReserved && l.reserved > 0) {
        reserved += l.reserved;
        // The sum equals l.reserved only when no superuser slots were added before it, so this is
        // the first deduction and reads "less"; otherwise it continues the list with "and".
        server += std::string(reserved == l.reserved ? " less " : " and ") + std::to_string(l.reserved) +
                  " reserved for pg_use_reserved_connections";
    }
    // Not clamped: the result falls below zero when more sessions are in use than the role could
    // have opened.
    consider(l.maxConnections - reserved - l.serverUsed, server + inUse(l.serverUsed));
    return room;
}

Result<ConnectionLimits> readConnectionLimits(const PgConnection& conn,
                                              const std::optional<std::string>& database) {
    // No database is named "": then the join finds none and its limit stays out. backend_type is
    // NULL for the sessions of others that the role may not look into: those count as clients,
    // on a database and under a role (the launchers have no database, the server's own processes
    // no role).
    const PgRows rows = VELKARO_TRY(runStatement(
        conn, "read connection limits",
        "SELECT r.rolsuper, r.rolconnlimit,"
        " (SELECT count(*) FROM pg_stat_activity a WHERE a.usesysid = r.oid"
        "   AND coalesce(a.backend_type IN ('client backend', 'walsender'), true)),"
        " current_setting('max_connections')::int, current_setting('superuser_reserved_connections')::int,"
        " coalesce(current_setting('reserved_connections', true)::int, 0),"
        " EXISTS (SELECT 1 FROM pg_roles u WHERE u.rolname = 'pg_use_reserved_connections'"
        "   AND pg_has_role(r.oid, u.oid, 'USAGE')),"
        " (SELECT count(*) FROM pg_stat_activity a"
        "   WHERE coalesce(a.backend_type = 'client backend', a.usesysid IS NOT NULL AND a.datid IS NOT "
        "NULL)),"
        " d.datconnlimit,"
        " (SELECT count(*) FROM pg_stat_activity a WHERE a.datid = d.oid"
        "   AND coalesce(a.backend_type IN ('client backend', 'autovacuum worker', 'walsender'), true))"
        " FROM pg_roles r LEFT JOIN pg_database d ON d.datname = $1 WHERE r.rolname = session_user",
        {database.value_or("")}));
    if (rows.rows.size() != 1) return fail("read connection limits: the session's role is not in pg_roles");
    const auto& row = rows.rows[0];
    ConnectionLimits out;
    // The indexes follow the order of the SELECT list, so a column added there shifts those after
    // it. Booleans arrive as "t" or "f".
    out.superuser = row[0] == "t";
    out.roleLimit = number(row[1], -1);
    out.roleUsed = number(row[2], 0);
    out.maxConnections = number(row[3], 0);
    out.superuserReserved = number(row[4], 0);
    out.reserved = number(row[5], 0);
    out.mayUseReserved = row[6] == "t";
    out.serverUsed = number(row[7], 0);
    out.database = database.value_or("");
    // NULL when the join found no database, which becomes -1, no limit.
    out.databaseLimit = number(row[8], -1);
    out.databaseUsed = number(row[9], 0);
    return out;
}

}  // namespace velkaro
