// How many more connections a role may open in one database of a server now, as the server
// judges a new session: the database's CONNECTION LIMIT, the role's CONNECTION LIMIT (neither
// binds a superuser) and max_connections less the slots reserved for others (superuser_reserved_
// connections; reserved_connections too where the server has it, for roles without
// pg_use_reserved_connections), each less the sessions that count against it, the asking one
// included. The arithmetic is a pure function; reading the figures is one read-only query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pg/connection.h"
#include "sys/error.h"

namespace velkaro {

struct ConnectionLimits {
    bool superuser = false;
    std::string database;    // empty: no database's limit applies (one not created yet)
    int databaseLimit = -1;  // datconnlimit; -1: no limit
    int databaseUsed = 0;    // sessions in that database
    int roleLimit = -1;      // rolconnlimit; -1: no limit
    int roleUsed = 0;        // sessions of the role
    int maxConnections = 0;
    int superuserReserved = 0;    // superuser_reserved_connections
    int reserved = 0;             // reserved_connections; 0 where the server has none
    bool mayUseReserved = false;  // the role has the privileges of pg_use_reserved_connections
    int serverUsed = 0;           // client sessions of the whole server
};

struct ConnectionRoom {
    int connections = 0;  // how many more may be opened now; 0 or less: none
    std::string bound;    // what sets it, e.g. "database connection limit 3, 1 in use"
};

// The tightest of the limits that apply; ties go to the database, then the role.
ConnectionRoom connectionRoom(const ConnectionLimits& limits);

// The figures for the role this connection logged in as, and `database` (none: the database's
// own limit is left out). A session that the role may not see the kind of counts as a client's,
// so the room errs small. Errors: "read connection limits: <server's message>".
Result<ConnectionLimits> readConnectionLimits(const PgConnection& conn,
                                              const std::optional<std::string>& database);

}  // namespace velkaro
