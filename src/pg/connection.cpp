#include "pg/connection.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <string>

#include "sys/fs.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// How often a wait for the server looks for a stop request.
constexpr int kPollMilliseconds = 100;

// libpq's messages end in a newline and may span lines (one per host tried): one line here.
std::string oneLine(std::string_view text) {
    return foldLines(text, "; ");
}

std::string resultMessage(const PGresult* result, const PgConnection& conn) {
    const char* primary = result == nullptr ? nullptr : PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (primary == nullptr) return oneLine(PQerrorMessage(conn.get()));
    std::string text = primary;
    if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL); detail != nullptr)
        text += " (" + oneLine(detail) + ")";
    return text;
}

// A notice ("... does not exist, skipping") is the server's remark, not a failure: libpq would
// print it on standard error, in the middle of whatever the command reports there.
void dropNotice(void* /*arg*/, const char* /*message*/) {}

struct ResultClear {
    void operator()(PGresult* result) const { PQclear(result); }
};

// Written by hand: libpq reads key='value' connection strings but has no call that writes one.
void appendConninfoValue(std::string& out, std::string_view value) {
    out += '\'';
    for (const char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
}

// libpq's own rule for connect_timeout, which it leaves to the caller of PQconnectPoll: seconds
// per host tried, at least 2; none when unset or 0.
std::optional<std::chrono::seconds> connectTimeout(const PgConnection& conn) {
    std::optional<std::chrono::seconds> timeout;
    PQconninfoOption* options = PQconninfo(conn.get());
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
        const std::string_view text = o->val;
        int seconds = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (ec == std::errc() && end == text.data() + text.size() && seconds > 0)
            timeout = std::chrono::seconds(std::max(seconds, 2));
    }
    PQconninfoFree(options);
    return timeout;
}

// Drives a started connection to its end, looking for a stop request between waits.
Result<void> finishConnect(const PgConnection& conn) {
    using Clock = std::chrono::steady_clock;
    const std::optional<std::chrono::seconds> timeout = connectTimeout(conn);
    int socket = PQsocket(conn.get());
    Clock::time_point hostStarted = Clock::now();
    for (PostgresPollingStatusType status = PGRES_POLLING_WRITING;;) {
        if (status == PGRES_POLLING_OK) return {};
        if (status == PGRES_POLLING_FAILED) return fail("connect: " + oneLine(PQerrorMessage(conn.get())));
        if (auto stopping = checkTermination(); !stopping) return fail("connect: " + stopping.error().text);
        if (PQsocket(conn.get()) != socket) {  // the next host
            socket = PQsocket(conn.get());
            hostStarted = Clock::now();
        }
        if (timeout && Clock::now() - hostStarted > *timeout) return fail("connect: timeout expired");
        if (socket >= 0 && !waitReady(socket, status == PGRES_POLLING_WRITING, kPollMilliseconds)) continue;
        status = PQconnectPoll(conn.get());
    }
}

// Waits for the statement's result. A stop request cancels it on the server once; the wait goes
// on for the server's answer, which then is the cancellation's error.
std::unique_ptr<PGresult, ResultClear> awaitResult(const PgConnection& conn, OnStop onStop) {
    bool cancelled = false;
    while (PQisBusy(conn.get()) != 0) {
        if (!cancelled && onStop == OnStop::cancel && terminationSignal() != 0) {
            cancelled = true;
            if (PGcancel* cancel = PQgetCancel(conn.get()); cancel != nullptr) {
                std::array<char, 256> error{};
                (void)PQcancel(cancel, error.data(), static_cast<int>(error.size()));
                PQfreeCancel(cancel);
            }
        }
        (void)waitReady(PQsocket(conn.get()), false, kPollMilliseconds);
        if (PQconsumeInput(conn.get()) == 0) break;
    }
    // Every result is read, so the connection is free for the next statement; the first error
    // wins over what follows it.
    std::unique_ptr<PGresult, ResultClear> kept;
    while (PGresult* next = PQgetResult(conn.get())) {
        const ExecStatusType keptStatus = kept ? PQresultStatus(kept.get()) : PGRES_EMPTY_QUERY;
        if (kept && keptStatus != PGRES_COMMAND_OK && keptStatus != PGRES_TUPLES_OK) {
            PQclear(next);
            continue;
        }
        kept.reset(next);
    }
    return kept;
}

// A service file value is the rest of its line, less trailing white space.
Result<void> checkServiceValue(std::string_view keyword, std::string_view value) {
    if (value.find_first_of("\n\r") != std::string_view::npos)
        return fail(std::string(keyword) + " holds a line break");
    if (!value.empty() && std::string_view(" \t\v\f").find(value.back()) != std::string_view::npos)
        return fail(std::string(keyword) + " ends in white space");
    return {};
}

}  // namespace

Result<PgConnection> connectDatabase(std::string_view connString, std::string_view password,
                                     std::string_view dbname) {
    const std::string conn(connString);
    const std::string pass(password);
    const std::string db(dbname);
    // Only the first "dbname" is expanded as a connection string; a later one is a plain name.
    std::vector<const char*> keys = {"dbname", "fallback_application_name"};
    std::vector<const char*> values = {conn.c_str(), "velkaro-backupctl"};
    if (!pass.empty()) {
        keys.push_back("password");
        values.push_back(pass.c_str());
    }
    if (!db.empty()) {
        keys.push_back("dbname");
        values.push_back(db.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PgConnection out(PQconnectStartParams(keys.data(), values.data(), 1));
    if (!out) return fail("connect: out of memory");
    PQsetNoticeProcessor(out.get(), dropNotice, nullptr);
    if (PQstatus(out.get()) == CONNECTION_BAD) return fail("connect: " + oneLine(PQerrorMessage(out.get())));
    VELKARO_TRY(finishConnect(out));
    return out;
}

Result<PgRows> runStatement(const PgConnection& conn, std::string_view what, std::string_view sql,
                            const std::vector<std::string>& params, OnStop onStop) {
    const std::string text(sql);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params)
        values.push_back(p.c_str());
    // The extended protocol takes one statement only, which is what every caller here means to run.
    if (PQsendQueryParams(conn.get(), text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                          nullptr, nullptr, 0) == 0)
        return fail(std::string(what) + ": " + oneLine(PQerrorMessage(conn.get())));
    const std::unique_ptr<PGresult, ResultClear> result = awaitResult(conn, onStop);
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        return fail(std::string(what) + ": " + resultMessage(result.get(), conn));
    PgRows rows;
    const int columns = PQnfields(result.get());
    for (int c = 0; c < columns; ++c)
        rows.types.push_back(PQftype(result.get(), c));
    const int count = PQntuples(result.get());
    rows.rows.reserve(static_cast<std::size_t>(count));
    for (int r = 0; r < count; ++r) {
        auto& row = rows.rows.emplace_back();
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(result.get(), r, c))
                row.emplace_back(std::nullopt);
            else
                row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                             static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
        }
    }
    return rows;
}

Result<void> checkConnection(const PgConnection& conn) {
    if (PQstatus(conn.get()) != CONNECTION_OK)
        return fail("connection lost: " + oneLine(PQerrorMessage(conn.get())));
    VELKARO_TRY(runStatement(conn, "round trip", "SELECT 1"));
    return {};
}

Result<std::string> quoteIdentifier(const PgConnection& conn, std::string_view name) {
    char* quoted = PQescapeIdentifier(conn.get(), name.data(), name.size());
    if (quoted == nullptr) return fail("quote identifier: " + oneLine(PQerrorMessage(conn.get())));
    std::string out = quoted;
    PQfreemem(quoted);
    return out;
}

std::string connectedDatabase(const PgConnection& conn) {
    const char* db = PQdb(conn.get());
    return db == nullptr ? std::string() : std::string(db);
}

std::string conninfoWithoutSecrets(const PgConnection& conn) {
    std::string out;
    PQconninfoOption* options = PQconninfo(conn.get());
    if (options == nullptr) return out;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        // libpq marks secrets with "*": the password, the key passphrase.
        if (o->val == nullptr || *o->val == '\0' || std::string_view(o->dispchar) == "*") continue;
        if (!out.empty()) out += ' ';
        out += o->keyword;
        out += '=';
        appendConninfoValue(out, o->val);
    }
    PQconninfoFree(options);
    return out;
}

Result<std::string> serviceFileText(const PgConnection& conn) {
    std::string out = "[" + std::string(kServiceName) + "]\n";
    PQconninfoOption* options = PQconninfo(conn.get());
    if (options == nullptr) return fail("connection options: out of memory");
    Result<void> fits;
    for (const PQconninfoOption* o = options; o->keyword != nullptr && fits; ++o) {
        const std::string_view keyword = o->keyword;
        // A service file may not name another service.
        if (o->val == nullptr || *o->val == '\0' || keyword == "service" || keyword == "servicefile")
            continue;
        fits = checkServiceValue(keyword, o->val);
        out.append(keyword).append("=").append(o->val).append("\n");
    }
    PQconninfoFree(options);
    if (!fits) return std::unexpected(std::move(fits).error());
    return out;
}

}  // namespace velkaro
