/*
 * Takes a PostgreSQL URL apart, lifts its password out and writes the rest back in one fixed form.
 * readUrl cuts the text from the outside in and decodes the pieces, decodeQuery turns the query
 * into a sorted map, and writeUrl with encodeQuery puts everything together again without the
 * user's password. pgConnWithoutPassword drives that path and answers each refusal with the same
 * text; urlRefusedBecause then looks at the raw text on its own to give a likelier reason.
 * hidePasswords shares none of this parsing, because it must also work on messages that merely
 * contain a URL or key=value words. Nothing is kept between calls.
 */
#include "config/dburl.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sys/text.h"

// Reading, query decoding and writing are by hand: no URL library keeps these exact rules.

namespace velkaro {
namespace {

constexpr std::string_view kBadUrl = "DATABASE_URL must be a PostgreSQL URL with a host";

// The bytes that appendEscaped leaves alone in a query component; "+" is not among them, so a
// literal plus is written as "%2B" and cannot be read back as a space.
bool isUnreserved(unsigned char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c) {
    return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Accepts a raw "@" and ":" on reading, since readUrl splits at the last "@" and the first ":".
// Writing is stricter, see keepInUser.
bool isUserinfoByte(unsigned char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@';
}

// Serves both ways: hostTextAllowed reads with it and writeUrl escapes with it. "%" is absent, so
// the decoded "%" before a zone identifier is written as "%25" again.
bool isHostRawByte(unsigned char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '[' || c == ']' || c == '<' || c == '>' ||
           c == '"';
}

bool isPathRawByte(unsigned char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '[' || c == ']' || c == '%' ||
           c == '/';
}

bool isFragmentRawByte(unsigned char c) {
    return isPathRawByte(c) || c == '?';
}

// Leaves out ":" and "@", so a user name read from "a%3Ab" is written as "a%3Ab" and not as a user
// and a password.
bool keepInUser(unsigned char c) {
    return isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=';
}

bool keepInPath(unsigned char c) {
    return keepInUser(c) || c == ':' || c == '@' || c == '/';
}

bool keepInFragment(unsigned char c) {
    return (isSubDelim(c) && c != '\'') || keepInPath(c) || c == '?';
}

// True for an empty text, which is why a host may end in a bare ":". The cast keeps bytes from
// 0x80 up from reaching the predicate as negative values.
bool allOf(std::string_view s, bool (*pred)(unsigned char)) {
    return std::ranges::all_of(s, [pred](char c) { return pred(static_cast<unsigned char>(c)); });
}

// The byte of the well-formed escape at s[i] ("%" and two hex digits), or nothing.
std::optional<unsigned char> escapeAt(std::string_view s, std::size_t i) {
    // Both digits must lie inside the text: for "%4" at i = 0 the test is 2 >= 2, and there is no
    // escape.
    if (i + 2 >= s.size()) return std::nullopt;
    const int high = hexDigitValue(s[i + 1]);
    const int low = hexDigitValue(s[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%2F" this is 2 << 4 | 15, the byte 47, which is "/".
    return static_cast<unsigned char>(high << 4 | low);
}

// One malformed escape fails the whole text instead of being copied through. Only the query is
// decoded with plusIsSpace; elsewhere a "+" stands for itself.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            std::optional<unsigned char> byte = escapeAt(s, i);
            if (!byte) return std::nullopt;
            out += static_cast<char>(*byte);
            i += 2;
        } else if (s[i] == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

// A host may escape only what it could not write raw (and "%" itself), so that a socket
// directory smuggled in as "%2F..." is refused; a zone identifier may also escape a space.
bool hostTextAllowed(std::string_view s, bool zone) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            std::optional<unsigned char> byte = escapeAt(s, i);
            if (!byte) return false;
            const bool percent = s.substr(i, 3) == "%25";
            // Outside a zone an escaped ASCII byte is refused unless it is "%25": "%2F" gives
            // 0x2F, below 0x80, and fails, while both escapes of "%C3%A9" pass. In a zone, an
            // escaped byte that could stand raw passes too.
            if (zone ? !percent && *byte != ' ' && !isHostRawByte(*byte) : !percent && *byte < 0x80)
                return false;
            i += 2;
        } else if (c < 0x80 && !isHostRawByte(c)) {
            return false;
        }
    }
    return true;
}

// Empty, or ":" followed by decimal digits only (possibly none).
bool isOptionalPort(std::string_view s) {
    if (s.empty()) return true;
    return s.front() == ':' && allOf(s.substr(1), isAsciiDigit);
}

// Checks the host with its port and returns both decoded, or nothing. A bracketed host may carry a
// zone after "%25": "[fe80::1%25eth0]:5432" comes back as "[fe80::1%eth0]:5432". The checks run on
// the raw text, before decoding, because afterwards an escaped byte looks like a raw one.
std::optional<std::string> decodeHost(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.rfind(']');
        if (close == std::string_view::npos || !isOptionalPort(host.substr(close + 1))) return std::nullopt;
        // Searched only before the closing bracket, so the address part gets the strict rule and
        // the zone the wider one.
        const std::size_t zone = host.substr(0, close).find("%25");
        if (zone != std::string_view::npos) {
            // The zone runs to the last "]"; after it come only "]" and the port, checked above.
            if (!hostTextAllowed(host.substr(0, zone), false) ||
                !hostTextAllowed(host.substr(zone, close - zone), true))
                return std::nullopt;
            return percentDecode(host, false);
        }
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        // Only what follows the last ":" has to be digits; none at all, as in "db:", is accepted.
        if (!allOf(host.substr(colon + 1), isAsciiDigit)) return std::nullopt;
    }
    if (!hostTextAllowed(host, false)) return std::nullopt;
    return percentDecode(host, false);
}

// The pieces of one URL. The string_view members point into the text given to readUrl, which must
// outlive this object. Path and fragment are kept raw as well as decoded, so that writeUrl can
// prefer the original spelling. hasUser tells an empty user name before "@" from no user
// information.
struct Url {
    std::string scheme;
    bool hasUser = false;
    std::string user;
    std::string userPassword;
    std::string host;  // with its port, if any
    std::string path;  // decoded
    std::string_view rawPath;
    bool loneQuestionMark = false;
    std::string_view query;
    std::string fragment;  // decoded
    std::string_view rawFragment;
};

// Splits at "#", then the scheme's ":", then "?", then the first "/" after "//". Each cut relies
// on the earlier ones: a "?" behind "#" belongs to the fragment, and a "/" in the query must not
// end the authority. Returns nothing as soon as a piece is malformed.
std::optional<Url> readUrl(std::string_view text) {
    Url u;
    std::string_view rest = text;
    if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
        u.rawFragment = text.substr(hash + 1);
        std::optional<std::string> fragment = percentDecode(u.rawFragment, false);
        if (!fragment) return std::nullopt;
        u.fragment = std::move(*fragment);
        rest = text.substr(0, hash);
    }
    // The fragment is already cut off here and may hold control bytes; writeUrl escapes them.
    for (const unsigned char c : rest)
        if (c < 0x20 || c == 0x7F) return std::nullopt;

    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAsciiLetter(rest.front())) return std::nullopt;
    for (const unsigned char c : rest.substr(0, colon)) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        // Setting bit 0x20 lowers an ASCII letter: "P" is 0x50 and becomes 0x70, "p". Digits and
        // signs are kept as they are.
        u.scheme += static_cast<char>(isAsciiLetter(c) ? c | 0x20 : c);
    }
    rest.remove_prefix(colon + 1);

    // A single "?" at the very end means an empty query, and the mark is remembered so that it is
    // written back. With "a?b?" the first "?" is not the last byte, and the query is "b?".
    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        u.loneQuestionMark = true;
        rest.remove_suffix(1);
    } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        u.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.rawPath = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // The last "@" ends the user information, so "app:p@ss@db" gives user "app", password "p@ss"
    // and host "db". The first ":" ends the user name, so a password may hold further colons.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        if (!allOf(userinfo, isUserinfoByte)) return std::nullopt;
        const std::size_t sep = userinfo.find(':');
        std::optional<std::string> user = percentDecode(userinfo.substr(0, sep), false);
        std::optional<std::string> password =
            sep == std::string_view::npos ? std::string() : percentDecode(userinfo.substr(sep + 1), false);
        if (!user || !password) return std::nullopt;
        u.hasUser = true;
        u.user = std::move(*user);
        u.userPassword = std::move(*password);
        authority.remove_prefix(at + 1);
    }

    std::optional<std::string> host = decodeHost(authority);
    std::optional<std::string> path = percentDecode(u.rawPath, false);
    if (!host || !path) return std::nullopt;
    u.host = std::move(*host);
    u.path = std::move(*path);
    return u;
}

// A raw "@" where no user information was read is the end of a password that needed escaping:
// "postgres://backup:/Secr3t@db/x" reads as host "backup:" with the password in its path, which
// would then stand in pg_dump's arguments. Such a URL is refused; an "@" in a query value is not.
bool holdsUnescapedPassword(const Url& u) {
    if (u.hasUser) return false;
    if (u.rawPath.find('@') != std::string_view::npos || u.rawFragment.find('@') != std::string_view::npos)
        return true;
    // Only the part before "=" counts. In "backup:12?rd@db/x" the query is "rd@db/x", whose key
    // holds the "@", so it is refused; "options=a@b" passes.
    for (std::string_view query = u.query; !query.empty();) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (piece.substr(0, piece.find('=')).find('@') != std::string_view::npos) return true;
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    }
    return false;
}

// std::string compares as unsigned bytes, which is the order the query is written in.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Pieces that are empty, hold a ";" or have a malformed escape are dropped without an error and so
// vanish from the rewritten URL. A piece without "=" gets an empty value. Values of a repeated key
// stay in their order: "b=2&a=1&b=3" is written back as "a=1&b=2&b=3".
QueryValues decodeQuery(std::string_view query) {
    QueryValues values;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
        const std::size_t eq = piece.find('=');
        std::optional<std::string> key = percentDecode(piece.substr(0, eq), true);
        std::optional<std::string> value =
            eq == std::string_view::npos ? std::string() : percentDecode(piece.substr(eq + 1), true);
        if (!key || !value) continue;
        values[std::move(*key)].push_back(std::move(*value));
    }
    return values;
}

void appendEscaped(std::string& out, std::string_view s, bool (*keep)(unsigned char)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const unsigned char c : s) {
        if (keep(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
}

// Writes each space as "+" and the runs between as escaped text. The loop takes start == s.size()
// too, which handles an empty text and one that ends in a space: substr is valid there and adds
// nothing.
void appendQueryComponent(std::string& out, std::string_view s) {
    for (std::size_t start = 0; start <= s.size();) {
        std::size_t space = s.find(' ', start);
        if (space == std::string_view::npos) space = s.size();
        appendEscaped(out, s.substr(start, space - start), isUnreserved);
        if (space < s.size()) out += '+';
        start = space + 1;
    }
}

std::string encodeQuery(const QueryValues& values) {
    std::string out;
    for (const auto& [key, list] : values) {
        for (const std::string& value : list) {
            if (!out.empty()) out += '&';
            appendQueryComponent(out, key);
            out += '=';
            appendQueryComponent(out, value);
        }
    }
    return out;
}

// The URL in its canonical written form, with `query` (already encoded) as its query.
std::string writeUrl(const Url& u, const std::string& query) {
    std::string s;
    s = u.scheme + "://";
    if (u.hasUser) {
        appendEscaped(s, u.user, keepInUser);
        s += '@';
    }
    appendEscaped(s, u.host, isHostRawByte);
    // The raw path is kept when each of its bytes may stand there, so an escape such as "%2F" in a
    // database name is not turned into a separator.
    if (allOf(u.rawPath, isPathRawByte))
        s += u.rawPath;
    else
        appendEscaped(s, u.path, keepInPath);
    // When the password was the only parameter, the encoded query is empty and the "?" goes with
    // it.
    if (!query.empty() || u.loneQuestionMark) {
        s += '?';
        s += query;
    }
    if (!u.fragment.empty()) {
        s += '#';
        if (allOf(u.rawFragment, isFragmentRawByte))
            s += u.rawFragment;
        else
            appendEscaped(s, u.fragment, keepInFragment);
    }
    return s;
}

// ASCII lower case, white space around removed.
std::string folded(std::string_view text) {
    std::string out(trimSpace(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::string hidePasswords(std::string_view text) {
    constexpr std::string_view kEnds = " \t\r\n\"'";  // where a typed word ends in a message
    constexpr std::array<std::string_view, 2> kKeys = {"sslpassword=", "password="};
    const auto keyAt = [&](std::size_t i, std::string_view key) {
        if (text.size() - i < key.size()) return false;
        for (std::size_t k = 0; k < key.size(); ++k)
            if (std::tolower(static_cast<unsigned char>(text[i + k])) != key[k]) return false;
        return true;
    };
    // A key counts only at the start of a word. The "l" in front keeps "password=" from matching
    // inside "sslpassword=", so the longer key needs its own entry in kKeys.
    const auto startsWord = [&](std::size_t i) {
        return i == 0 || (std::isalnum(static_cast<unsigned char>(text[i - 1])) == 0 && text[i - 1] != '_');
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i, 3) == "://") {
            out += "://";
            i += 3;
            // The word is hidden from its first ":" to its last "@", so "://app:p@ss@db" becomes
            // "://app:****@db". i stops on the "@" itself, which later passes copy along with the
            // host. Without such a pair only "://" is skipped and the rest is still searched for
            // keys.
            const std::size_t end = std::min(text.find_first_of(kEnds, i), text.size());
            const std::size_t at = text.substr(i, end - i).rfind('@');
            const std::size_t colon = text.substr(i, end - i).find(':');
            if (at != std::string_view::npos && colon != std::string_view::npos && colon < at) {
                out.append(text.substr(i, colon + 1)).append("****");
                i += at;
            }
            continue;
        }
        bool hid = false;
        for (const std::string_view key : kKeys) {
            if (!startsWord(i) || !keyAt(i, key)) continue;
            out.append(text.substr(i, key.size())).append("****");
            i += key.size();
            if (i < text.size() && text[i] == '\'') {  // a quoted key=value value: to its closing quote
                // A backslash skips the byte after it, so \' does not end the value; without a
                // closing quote everything to the end of the text is hidden.
                for (++i; i < text.size() && text[i] != '\''; ++i)
                    if (text[i] == '\\') ++i;
                ++i;
            } else {
                i = std::min(text.find('&', i), text.find_first_of(kEnds, i));
            }
            // Both branches can overshoot: a trailing backslash moves i past the end, and two
            // failed searches give npos. The substr calls need i within the text.
            i = std::min(i, text.size());
            hid = true;
            break;
        }
        if (!hid) out += text[i++];
    }
    return out;
}

Result<PgTarget> pgConnWithoutPassword(std::string_view text) {
    std::optional<Url> u = readUrl(text);
    if (!u || (u->scheme != "postgres" && u->scheme != "postgresql") || u->host.empty() ||
        holdsUnescapedPassword(*u))
        return fail(std::string(kBadUrl));

    // Keys are compared after decoding, so "pass%77ord=x" is found as "password" too. Of several
    // values the first is used, yet erase removes them all; an empty first value leaves the choice
    // to the user information.
    QueryValues values = decodeQuery(u->query);
    std::string queryPassword;
    if (auto it = values.find("password"); it != values.end()) {
        queryPassword = it->second.front();
        values.erase(it);
    }
    PgTarget out;
    out.password = !queryPassword.empty() ? std::move(queryPassword) : std::move(u->userPassword);
    out.connString = writeUrl(*u, encodeQuery(values));
    // Has to come after connString is written: the connection still needs the passphrase, and only
    // the printable form goes without it.
    values.erase("sslpassword");
    out.shown = writeUrl(*u, encodeQuery(values));
    return out;
}

// Tries the reasons in order: scheme, then socket or missing host, then an unencoded password
// character. The last line is the answer when none fits. It explains a refusal and does not decide
// one, so it searches the text loosely instead of parsing it.
std::string urlRefusedBecause(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::string head = folded(url.substr(0, scheme == std::string_view::npos ? 0 : scheme));
    if (scheme == std::string_view::npos || (head != "postgres" && head != "postgresql"))
        return "it does not begin with postgres:// or postgresql://";
    const std::string_view rest = url.substr(scheme + 3);
    // The authority ends at the first "/", "?" or "#", as it does in readUrl. For "app:a/b@db"
    // that is the "/", and the "@" further on shows that the password was cut there; only this one
    // character is quoted.
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authorityEnd);
    const std::string lowerRest = folded(rest);
    const std::string_view host =
        authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    const bool socketQuery =
        lowerRest.find("host=/") != std::string::npos || lowerRest.find("host=%2f") != std::string::npos;
    if (host.empty() || socketQuery || folded(host).starts_with("%2f"))
        return "it names a Unix socket or no host, and only TCP is taken: use TCP to 127.0.0.1 on the "
               "database host (postgresql://USER@127.0.0.1:5432/DBNAME)";
    if (authorityEnd < rest.size() && rest.find('@', authorityEnd) != std::string_view::npos)
        return std::string("the password holds an unencoded \"") + rest[authorityEnd] +
               R"(": percent-encode "@", "/", "#" and "?" in it (%40, %2F, %23, %3F))";
    return "it is not a URL of the form postgresql://USER@HOST:PORT/DBNAME";
}

}  // namespace velkaro
