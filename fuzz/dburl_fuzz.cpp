// Feeds arbitrary bytes to the database URL split and traps when a property that the reading
// and writing rules guarantee does not hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/dburl.h"

namespace {

using velkaro::pgConnWithoutPassword;
using velkaro::PgTarget;
using velkaro::Result;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool sameResult(const Result<PgTarget>& a, const Result<PgTarget>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error().text == b.error().text;
    return a->connString == b->connString && a->password == b->password;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The host of a written connection string: after the last "@" of the authority.
std::string_view writtenHost(std::string_view conn) {
    std::string_view rest = conn.substr(conn.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t at = rest.rfind('@');
    return at == std::string_view::npos ? rest : rest.substr(at + 1);
}

// A raw non-ASCII byte in an IPv6 zone is read, but comes out as an escape that a zone may not
// hold; such a connection string is the one kind that does not read back.
bool zoneHoldsEscapedNonAscii(std::string_view host) {
    if (host.empty() || host.front() != '[') return false;
    const std::size_t close = host.rfind(']');
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone == std::string_view::npos) return false;
    const std::string_view text = host.substr(zone, close - zone);
    for (std::size_t i = 0; i + 2 < text.size(); ++i)
        if (text[i] == '%' && isHexDigit(text[i + 1]) && text[i + 1] >= '8') return true;
    return false;
}

// Without user information a raw "@" after the host is refused on reading, yet the writer keeps
// an "@" that was escaped in a path or fragment it has to rebuild: such a result does not read back.
bool rawAtWithoutUser(std::string_view conn) {
    std::string_view rest = conn.substr(conn.find("://") + 3);
    const std::size_t end = rest.find_first_of("/?#");
    if (rest.substr(0, end).find('@') != std::string_view::npos || end == std::string_view::npos)
        return false;
    rest.remove_prefix(end);
    const std::size_t query = rest.find('?');
    const std::size_t fragment = rest.find('#');
    // The query's keys are written escaped; only the path and the fragment can hold one.
    return rest.substr(0, std::min(query, fragment)).find('@') != std::string_view::npos ||
           (fragment != std::string_view::npos && rest.substr(fragment).find('@') != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const Result<PgTarget> got = pgConnWithoutPassword(input);

    if (!got) {
        check(got.error().text == "DATABASE_URL must be a PostgreSQL URL with a host");
        check(got.error().cause == nullptr);
    } else {
        const std::string& conn = got->connString;
        check(conn.starts_with("postgres://") || conn.starts_with("postgresql://"));
        // Every byte that could not stand raw was escaped: printable ASCII only, no space.
        for (const unsigned char c : conn)
            check(c > 0x20 && c < 0x7F);
        // The user information, if any, is a user name alone.
        const std::string_view authority = std::string_view(conn).substr(conn.find("://") + 3);
        const std::string_view head = authority.substr(0, authority.find_first_of("/?#"));
        const std::size_t at = head.rfind('@');
        if (at != std::string_view::npos) check(head.substr(0, at).find(':') == std::string_view::npos);

        // The connection string reads back to itself and carries no password.
        const Result<PgTarget> again = pgConnWithoutPassword(conn);
        if (zoneHoldsEscapedNonAscii(writtenHost(conn)) || rawAtWithoutUser(conn)) {
            check(!again);
        } else {
            check(again.has_value());
            check(again->connString == conn);
            check(again->password.empty());
        }
    }

    // An empty fragment changes nothing.
    if (input.find('#') == std::string::npos) check(sameResult(got, pgConnWithoutPassword(input + "#")));

    // The scheme is read without regard to letter case.
    const std::size_t colon = input.find(':');
    if (colon != std::string::npos && input.find('#') > colon) {
        std::string upper = input;
        for (std::size_t i = 0; i < colon; ++i)
            if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
        check(sameResult(got, pgConnWithoutPassword(upper)));
    }
    return 0;
}
