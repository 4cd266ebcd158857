#include "pg/connection.h"

#include <string>

namespace velkaro {
namespace {

// libpq's messages end in a newline and may span lines (one per host tried): one line here.
std::string oneLine(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            if (!out.empty() && out.back() != ' ') out += "; ";
        } else {
            out += c;
        }
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == ';'))
        out.pop_back();
    return out;
}

std::string resultMessage(const PGresult* result, const PgConnection& conn) {
    const char* primary = result == nullptr ? nullptr : PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    if (primary == nullptr) return oneLine(PQerrorMessage(conn.get()));
    std::string text = primary;
    if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL); detail != nullptr)
        text += " (" + oneLine(detail) + ")";
    return text;
}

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
    PgConnection out(PQconnectdbParams(keys.data(), values.data(), 1));
    if (!out) return fail("connect: out of memory");
    if (PQstatus(out.get()) != CONNECTION_OK) return fail("connect: " + oneLine(PQerrorMessage(out.get())));
    return out;
}

Result<pgRows> runStatement(const PgConnection& conn, std::string_view what, std::string_view sql,
                            const std::vector<std::string>& params) {
    const std::string text(sql);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params)
        values.push_back(p.c_str());
    // PQexecParams takes one statement only, which is what every caller here means to run.
    const std::unique_ptr<PGresult, ResultClear> result(PQexecParams(conn.get(), text.c_str(),
                                                                     static_cast<int>(values.size()), nullptr,
                                                                     values.data(), nullptr, nullptr, 0));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        return fail(std::string(what) + ": " + resultMessage(result.get(), conn));
    pgRows rows;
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

}  // namespace velkaro
