/*
 * Cuts SQL text from PostgreSQL's tools into statements, picks or rewrites them, and packs the
 * kept text with a dump into one byte string and back. Splitting comes first: roleStatements finds
 * each statement's end and hands it to classify, and the filtering and renaming functions work on
 * that result. Parsing below that level shares one idiom, a string_view that take and
 * takeIdentifier shorten from the front, so what remains marks how far a statement has been read.
 * The encoder and decoder do not look inside the two parts; they agree only on the header and byte
 * counts. Nothing is kept between calls.
 */
#include "store/roles_file.h"

#include <charconv>
#include <optional>

namespace velkaro {
namespace {

// The line break belongs to the match, so a first line that goes on after the 1, such as "velkaro
// roles file 10", is refused.
constexpr std::string_view kFirstLine = "velkaro roles file 1\n";

bool isSpace(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Takes `word` (and the blanks before it) off the front of `rest`.
bool take(std::string_view& rest, std::string_view word) {
    std::size_t at = 0;
    while (at < rest.size() && isSpace(rest[at]))
        ++at;
    // A mismatch leaves `rest` as it was, skipped blanks included, so callers can try one keyword
    // after another on the same view. Words are passed with their trailing blank, which keeps "SET
    // " from matching a longer word.
    if (rest.substr(at, word.size()) != word) return false;
    rest.remove_prefix(at + word.size());
    return true;
}

// One identifier as pg_dumpall writes it: bare, or in double quotes with "" for a quote.
std::optional<std::string> takeIdentifier(std::string_view& rest) {
    std::size_t at = 0;
    while (at < rest.size() && isSpace(rest[at]))
        ++at;
    std::string name;
    if (at < rest.size() && rest[at] == '"') {
        for (++at; at < rest.size(); ++at) {
            // Inside quotes, blanks and ';' are part of the name. "a""b" yields a"b: the first
            // inner quote sees another behind it, adds one quote and skips the second.
            if (rest[at] != '"') {
                name += rest[at];
            } else if (at + 1 < rest.size() && rest[at + 1] == '"') {
                name += '"';
                ++at;
            } else {
                rest.remove_prefix(at + 1);
                return name;
            }
        }
        // The closing quote is missing; `rest` has not been moved.
        return std::nullopt;
    }
    const std::size_t start = at;
    while (at < rest.size() && !isSpace(rest[at]) && rest[at] != ';')
        ++at;
    if (at == start) return std::nullopt;
    name = rest.substr(start, at - start);
    rest.remove_prefix(at);
    return name;
}

// A statement whose start matches but whose names cannot be read stays Kind::other, the default,
// and so is dropped by keptRoleStatements.
RoleStatement classify(std::string sql) {
    RoleStatement s;
    std::string_view rest = sql;
    if (take(rest, "SET ")) {
        s.kind = RoleStatement::Kind::session;
    } else if (take(rest, "CREATE ROLE ")) {
        if (auto role = takeIdentifier(rest)) {
            s.kind = RoleStatement::Kind::create;
            s.role = std::move(*role);
        }
    } else if (take(rest, "ALTER ROLE ") || take(rest, "COMMENT ON ROLE ")) {
        if (auto role = takeIdentifier(rest)) {
            s.kind = RoleStatement::Kind::define;
            s.role = std::move(*role);
        }
    } else if (take(rest, "SECURITY LABEL FOR ")) {
        if (takeIdentifier(rest) && take(rest, "ON ROLE ")) {
            if (auto role = takeIdentifier(rest)) {
                s.kind = RoleStatement::Kind::define;
                s.role = std::move(*role);
            }
        }
    } else if (take(rest, "GRANT ")) {
        auto group = takeIdentifier(rest);
        // A grant of privileges ends up as other here: in "GRANT CONNECT ON DATABASE d TO r;"
        // CONNECT is read as the group, but ON follows instead of TO.
        if (group && take(rest, "TO ")) {
            if (auto member = takeIdentifier(rest)) {
                s.kind = RoleStatement::Kind::membership;
                s.group = std::move(*group);
                s.role = std::move(*member);
            }
        }
    }
    // `rest` points into `sql`, so the move has to wait until the last name has been taken.
    s.sql = std::move(sql);
    return s;
}

}  // namespace

std::vector<RoleStatement> roleStatements(std::string_view text) {
    std::vector<RoleStatement> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && isSpace(text[pos]))
            ++pos;
        if (pos == text.size()) break;
        // Tested only where a statement would begin; once one has started, "--" or a backslash is
        // ordinary text in it.
        if (text.substr(pos, 2) == "--" || text[pos] == '\\') {
            const std::size_t end = text.find('\n', pos);
            pos = end == std::string_view::npos ? text.size() : end + 1;
            continue;
        }
        const std::size_t start = pos;
        char quote = 0;
        for (; pos < text.size(); ++pos) {
            const char c = text[pos];
            // While a quote is open only the same character closes it, so an apostrophe in a
            // double-quoted name does not start a literal.
            if (quote != 0) {
                if (c == quote) quote = 0;  // a doubled quote closes and opens again
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == ';') {
                ++pos;
                break;
            }
        }
        // Text that ends without a ';' still becomes a last statement, running to the end of the
        // input.
        out.push_back(classify(std::string(text.substr(start, pos - start))));
    }
    return out;
}

std::string keptRoleStatements(std::string_view text, const std::set<std::string>& names) {
    std::string kept;
    for (const RoleStatement& s : roleStatements(text)) {
        const bool keep = s.kind == RoleStatement::Kind::session ||
                          (s.kind != RoleStatement::Kind::other && names.contains(s.role));
        if (!keep) continue;
        kept += s.sql;
        kept += '\n';
    }
    return kept;
}

std::string withoutGrantor(const RoleStatement& membership) {
    std::string_view rest = membership.sql;
    (void)take(rest, "GRANT ");
    (void)takeIdentifier(rest);
    (void)take(rest, "TO ");
    (void)takeIdentifier(rest);
    // The clause is searched for only behind both role names, since a quoted name could itself
    // contain " GRANTED BY ". "GRANT a TO b WITH ADMIN OPTION GRANTED BY c;" becomes "GRANT a TO b
    // WITH ADMIN OPTION;", the ';' being added again because the cut removes it.
    const std::size_t head = membership.sql.size() - rest.size();
    const std::size_t grantor = rest.find(" GRANTED BY ");
    if (grantor == std::string_view::npos) return membership.sql;
    return membership.sql.substr(0, head) + std::string(rest.substr(0, grantor)) + ";";
}

DatabaseStatements databaseStatements(std::string_view text, std::string_view target) {
    DatabaseStatements out;
    const std::string quoted(target);
    for (const RoleStatement& s : roleStatements(text)) {
        std::string_view rest = s.sql;
        if (s.kind == RoleStatement::Kind::session) {
            out.apply.push_back(s.sql);
        } else if (take(rest, "ALTER DATABASE ") && takeIdentifier(rest)) {
            std::string_view owner = rest;
            if (take(owner, "OWNER TO ")) {
                if (auto name = takeIdentifier(owner)) out.owner = std::move(*name);
            } else {
                // `rest` now starts right after the old name, with its blank: for target "new" in
                // quotes, "ALTER DATABASE old SET x TO '1';" becomes "ALTER DATABASE "new" SET x
                // TO '1';".
                out.apply.push_back("ALTER DATABASE " + quoted + std::string(rest));
            }
        } else if (rest = s.sql; take(rest, "COMMENT ON DATABASE ") && takeIdentifier(rest)) {
            out.apply.push_back("COMMENT ON DATABASE " + quoted + std::string(rest));
        } else if (rest = s.sql;
                   take(rest, "ALTER ROLE ") && takeIdentifier(rest) && take(rest, "IN DATABASE ")) {
            // Length of everything through "IN DATABASE ", which is copied unchanged, role name
            // and quoting included.
            const std::size_t head = s.sql.size() - rest.size();
            if (takeIdentifier(rest)) out.apply.push_back(s.sql.substr(0, head) + quoted + std::string(rest));
        } else if (rest = s.sql; take(rest, "GRANT ") || take(rest, "REVOKE ")) {
            // Privilege names hold no quotes, so the first " ON DATABASE " is the clause.
            const std::size_t on = s.sql.find(" ON DATABASE ");
            // Role memberships and grants on other kinds of object have no such clause and are
            // left out.
            if (on == std::string::npos) continue;
            // 13 is the length of " ON DATABASE " with both blanks, so the name starts here and
            // the copied head keeps its last blank.
            std::string_view name = std::string_view(s.sql).substr(on + 13);
            if (takeIdentifier(name))
                out.apply.push_back(s.sql.substr(0, on + 13) + quoted + std::string(name));
        }
    }
    return out;
}

std::string encodeRolesFile(const RolesFile& file) {
    std::string out(kFirstLine);
    out += "roles " + std::to_string(file.roles.size()) + "\n";
    out += "privileges " + std::to_string(file.privileges.size()) + "\n\n";
    out += file.roles;
    out += file.privileges;
    return out;
}

Result<RolesFile> decodeRolesFile(std::string_view bytes, std::string_view what) {
    const auto refused = [&] { return fail(ErrorKind::damage, std::string(what) + " is not a roles file"); };
    // Reads one "<key><n>" line and moves `bytes` past it, so the calls must follow the order in
    // which encodeRolesFile writes the lines.
    const auto size = [&](std::string_view key) -> std::optional<std::size_t> {
        if (!bytes.starts_with(key)) return std::nullopt;
        bytes.remove_prefix(key.size());
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), n);
        // The number must fit size_t and be followed directly by a line break. The test for the
        // end of the input comes before `*end` is read, as from_chars may stop there.
        if (ec != std::errc() || end == bytes.data() || end == bytes.data() + bytes.size() || *end != '\n')
            return std::nullopt;
        bytes.remove_prefix(static_cast<std::size_t>(end - bytes.data()) + 1);
        return n;
    };
    if (!bytes.starts_with(kFirstLine)) return refused();
    bytes.remove_prefix(kFirstLine.size());
    const std::optional<std::size_t> roles = size("roles ");
    if (!roles) return refused();
    const std::optional<std::size_t> privileges = size("privileges ");
    if (!privileges || !bytes.starts_with('\n')) return refused();
    bytes.remove_prefix(1);
    // The parts must fill the rest exactly: with sizes 5 and 3, 8 bytes must remain, and a cut or
    // lengthened file is refused. Subtracting after the first test avoids the sum of two sizes
    // from the file, which could wrap around.
    if (*roles > bytes.size() || bytes.size() - *roles != *privileges) return refused();
    return RolesFile{std::string(bytes.substr(0, *roles)), std::string(bytes.substr(*roles))};
}

}  // namespace velkaro
