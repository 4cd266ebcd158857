// A connection to a PostgreSQL server through libpq, and running one statement on it.
// The password travels as libpq's "password" connection parameter, never inside the connection
// string, so it stands on no command line and in no error text. On failure every function returns
// one Error whose text is what was being done followed by the server's or libpq's own message
// (primary message, then its detail in parentheses). The connection closes when the
// PgConnection that owns it goes away; nothing else is left behind. The server's notices are
// dropped: nothing here writes to standard error.
// Nothing here waits for a terminal (libpq never prompts), and a stop request (sys/signals.h)
// ends a connection attempt and cancels a running statement on the server within a moment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "sys/error.h"

namespace velkaro {

struct PgConnectionClose {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgConnection = std::unique_ptr<PGconn, PgConnectionClose>;

// Connects with `connString` (a URL or key=value text without the password) and `password`
// (none when empty: libpq then looks in PGPASSWORD and the password file as usual). A non-empty
// `dbname` replaces the database that `connString` names; libpq's keyword parameters do that,
// so no URL text is edited. A stop request ends the attempt: "connect: terminated by signal N".
// Errors: "connect: <libpq's message, one line>", "connect: timeout expired" (connect_timeout).
Result<PgConnection> connectDatabase(std::string_view connString, std::string_view password,
                                     std::string_view dbname = {});

struct PgRows {
    std::vector<unsigned int> types;                            // each column's type oid
    std::vector<std::vector<std::optional<std::string>>> rows;  // text form; none for NULL
};

// What a stop request does to a running statement: cancel it on the server, or let it end (a
// clean-up that must happen, such as dropping a drill's database).
enum class OnStop : std::uint8_t { cancel, finish };

// Runs exactly one statement with text `params` ($1, $2, ...), results in text form. Errors:
// "<what>: <message>", where `what` is the caller's name for the statement; a cancelled one
// says the server's "canceling statement due to user request".
Result<PgRows> runStatement(const PgConnection& conn, std::string_view what, std::string_view sql,
                            const std::vector<std::string>& params = {}, OnStop onStop = OnStop::cancel);

// Whether the connection still reaches its server: libpq's status, then one round trip
// ("SELECT 1"). A pooler or firewall that dropped an idle connection shows here, not before.
// Errors: "connection lost: <libpq's message>" or runStatement's ("round trip: ...").
Result<void> checkConnection(const PgConnection& conn);

// `name` as an SQL identifier in double quotes, through libpq's own escaping.
Result<std::string> quoteIdentifier(const PgConnection& conn, std::string_view name);

// The database the connection is connected to.
std::string connectedDatabase(const PgConnection& conn);

// The options the connection really uses, as a key=value connection string that pg_restore's
// --dbname takes, without the password or any other option that libpq marks as secret.
std::string conninfoWithoutSecrets(const PgConnection& conn);

// The service that a child's libpq connects to with "service=<kServiceName>" and PGSERVICEFILE
// naming this text: every option the connection really uses, secrets included, so that none of
// them stands on a command line or in an environment. Errors: "<option> ends in white space"
// or "<option> holds a line break", which a service file cannot carry; the value is not shown.
inline constexpr std::string_view kServiceName = "velkaro";
Result<std::string> serviceFileText(const PgConnection& conn);

}  // namespace velkaro
