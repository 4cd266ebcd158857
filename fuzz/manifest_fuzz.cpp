// Feeds arbitrary bytes to the manifest decoder and traps when it disagrees with a plain
// recursive reading of the JSON grammar and the record's rules, or breaks a property of its own.
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/manifest.h"
#include "store/manifest_json.h"

namespace {

using velkaro::manifest;

// A trap ends the process at once and, unlike assert, still fires in a build with NDEBUG.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

enum class Kind : std::uint8_t { string, number, literalTrue, literalFalse, null, array, object };

// One value as the reference read it, with its key if it stood in an object. The kind decides
// which of the two text fields holds something; for the other kinds both stay empty.
struct Member {
    std::u32string key;
    Kind kind = Kind::null;
    std::u32string text;  // a string value
    std::string number;   // a number's literal text
};

// The grammar as RFC 8259 writes it, by recursive descent; it gives up past a nesting depth
// (that is the decoder's own test to pass) and records the top-level object's members.
struct Reference {
    std::string_view s;
    // The read position never passes s.size(), since it moves on only after a look at what is
    // left; word() relies on that, because substr throws for a start beyond the end.
    std::size_t i = 0;
    // Counts the arrays and objects open at this moment. A failed read leaves it raised, which
    // does no harm because a failure ends the whole reading.
    int depth = 0;
    // Tells giving up apart from a syntax error, as value() returns false for both.
    bool tooDeep = false;

    [[nodiscard]] bool end() const { return i >= s.size(); }
    // The end of the text and a real NUL byte look the same here; no grammar test accepts NUL, so
    // both fail alike.
    [[nodiscard]] char peek() const { return end() ? '\0' : s[i]; }
    void space() {
        while (!end() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            ++i;
    }
    // Moves on only after a full match, so a caller can try a word and go on from the same place.
    bool word(std::string_view w) {
        if (s.substr(i, w.size()) != w) return false;
        i += w.size();
        return true;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Unescaped into code points: a lone surrogate escape, and a byte that does not start a
    // well-formed UTF-8 sequence (as glibc's decoder judges it), each stand for U+FFFD.
    bool string(std::u32string& out) {
        out.clear();
        if (peek() != '"') return false;
        ++i;
        while (!end()) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            // Control characters must be escaped inside a string; 0x7F is not among them and
            // passes as it is.
            if (c < 0x20) return false;
            if (c >= 0x80) {
                // A fresh state for each character keeps a broken sequence from affecting the next
                // one. After a failure a single byte is skipped, so E2 82 before the closing quote
                // gives two U+FFFD.
                std::mbstate_t state{};
                wchar_t wc = 0;
                const std::size_t n = std::mbrtowc(&wc, s.data() + i, s.size() - i, &state);
                if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) ||
                    static_cast<char32_t>(wc) > 0x10FFFF) {
                    out += U'\uFFFD';
                    ++i;
                } else {
                    out += static_cast<char32_t>(wc);
                    i += n;
                }
                continue;
            }
            ++i;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (end()) return false;
            const char e = s[i++];
            switch (e) {
                case '"':
                case '\\':
                case '/': out += static_cast<char32_t>(e); break;
                case 'b': out += U'\b'; break;
                case 'f': out += U'\f'; break;
                case 'n': out += U'\n'; break;
                case 'r': out += U'\r'; break;
                case 't': out += U'\t'; break;
                case 'u': {
                    char32_t cp = 0;
                    if (!hex4(cp)) return false;
                    const std::size_t after = i;
                    char32_t low = 0;
                    if (cp >= 0xD800 && cp <= 0xDBFF && word("\\u") && hex4(low) && low >= 0xDC00 &&
                        low <= 0xDFFF) {
                        cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
                    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                        cp = 0xFFFD;
                        i = after;
                    } else {
                        i = after;
                    }
                    out += cp;
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    // On failure the digits read so far stay consumed. For a first escape that ends the reading;
    // for a possible second half string() goes back to its mark.
    bool hex4(char32_t& cp) {
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            if (end() || hex(s[i]) < 0) return false;
            cp = cp * 16 + static_cast<char32_t>(hex(s[i++]));
        }
        return true;
    }
    // Keeps the literal as text, because the rule for "bytes" depends on how the number is
    // written. After a leading 0 the integer part is over: of "01" just the 0 is taken, and the
    // caller then fails on the 1.
    bool number(std::string& out) {
        const std::size_t start = i;
        if (peek() == '-') ++i;
        if (peek() == '0') {
            ++i;
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9')
                ++i;
        } else {
            return false;
        }
        if (peek() == '.') {
            ++i;
            if (peek() < '0' || peek() > '9') return false;
            while (peek() >= '0' && peek() <= '9')
                ++i;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i;
            if (peek() == '+' || peek() == '-') ++i;
            if (peek() < '0' || peek() > '9') return false;
            while (peek() >= '0' && peek() <= '9')
                ++i;
        }
        out.assign(s.substr(start, i - start));
        return true;
    }
    // One value; at depth 0 an object's members go to `members`.
    bool value(Member& m, std::vector<Member>* members) {
        const char c = peek();
        if (c == '"') {
            m.kind = Kind::string;
            return string(m.text);
        }
        // The comma operator sets the kind first and then returns whether the whole word is there.
        if (c == 't') return m.kind = Kind::literalTrue, word("true");
        if (c == 'f') return m.kind = Kind::literalFalse, word("false");
        if (c == 'n') return m.kind = Kind::null, word("null");
        if (c == '[' || c == '{') {
            // Bounds the recursion: 2000 open brackets are read, the next one gives up.
            if (++depth > 2000) {
                tooDeep = true;
                return false;
            }
            const bool isObject = c == '{';
            m.kind = isObject ? Kind::object : Kind::array;
            ++i;
            space();
            // An empty container is settled before the loop, so a closing bracket after a comma is
            // an error: in "[1,]" the loop asks for a value and finds "]".
            if (peek() == (isObject ? '}' : ']')) {
                ++i;
                --depth;
                return true;
            }
            for (;;) {
                Member inner;
                if (isObject) {
                    if (!string(inner.key)) return false;
                    space();
                    if (peek() != ':') return false;
                    ++i;
                    space();
                }
                // Nested values are read for their syntax alone; the null list keeps their members
                // out of the record.
                if (!value(inner, nullptr)) return false;
                if (isObject && members != nullptr) members->push_back(inner);
                space();
                if (peek() == ',') {
                    ++i;
                    space();
                    continue;
                }
                if (peek() != (isObject ? '}' : ']')) return false;
                ++i;
                --depth;
                return true;
            }
        }
        // Whatever starts no other value is tried as a number, so a stray character or the end of
        // the text fails there.
        m.kind = Kind::number;
        return number(m.number);
    }
};

// The key with ASCII letters lower-cased; outside ASCII nothing matches a field's name.
std::string folded(const std::u32string& key) {
    std::string out;
    for (char32_t c : key) {
        if (c >= 0x80) return "\x80";
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        out += static_cast<char>(c);
    }
    return out;
}

// An early return with decodes still false means the decoder must refuse the text; fields filled
// before that are not compared.
struct Expected {
    bool decodes = false;
    std::u32string createdAt, archive, sha256;
    std::int64_t bytes = 0;
};

// What the record's rules make of the text, or nullopt when the reference gave up.
std::optional<Expected> expected(std::string_view text) {
    Reference ref{text};
    std::vector<Member> members;
    Member top;
    ref.space();
    const bool ok = ref.value(top, &members);
    // Comes before the test of ok, or a text nested too deeply would count as one to refuse.
    if (ref.tooDeep) return std::nullopt;
    ref.space();
    Expected want;
    // A top-level null is accepted and, having no members, gives an empty record.
    if (!ok || !ref.end() || (top.kind != Kind::object && top.kind != Kind::null)) return want;
    // Members are applied in the order of the text, so the last duplicate wins:
    // {"archive":"a","Archive":null} leaves the archive empty. Unknown keys are ignored whatever
    // their value.
    for (const Member& member : members) {
        const std::string key = folded(member.key);
        std::u32string* field = nullptr;
        if (key == "created_at") field = &want.createdAt;
        if (key == "archive") field = &want.archive;
        if (key == "sha256") field = &want.sha256;
        if (field != nullptr) {
            if (member.kind == Kind::null)
                field->clear();
            else if (member.kind == Kind::string)
                *field = member.text;
            else
                return want;
        } else if (key == "bytes") {
            if (member.kind == Kind::null) {
                want.bytes = 0;
                continue;
            }
            // Whole numbers written as 1.0 or 1e3 are refused too; the literal itself must be an
            // integer.
            if (member.kind != Kind::number || member.number.find_first_of(".eE") != std::string::npos)
                return want;
            // strtoll sets errno on overflow but does not clear it on success. 9223372036854775807
            // still fits, one more is refused.
            errno = 0;
            const long long v = std::strtoll(member.number.c_str(), nullptr, 10);
            if (errno == ERANGE) return want;
            want.bytes = v;
        }
    }
    want.decodes = true;
    return want;
}

// The code points of well-formed UTF-8, as glibc's converter reads them; nullopt for anything else.
std::optional<std::u32string> codePoints(const std::string& s) {
    static iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    // Returns the shared converter to its initial state, whatever the previous call left in it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Each code point takes at least one byte of UTF-8, so the output cannot run out of room.
    std::u32string out(s.size() + 1, U'\0');
    char* in = const_cast<char*>(s.data());
    std::size_t inLeft = s.size();
    char* outPtr = reinterpret_cast<char*>(out.data());
    std::size_t outLeft = out.size() * sizeof(char32_t);
    if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0)
        return std::nullopt;
    // Cuts the unused slots: a two-byte character starts with 3 slots, leaves 8 bytes over, and 3
    // - 8 / 4 = 1 remains.
    out.resize(out.size() - outLeft / sizeof(char32_t));
    return out;
}

bool needsEscape(const std::string& s) {
    return std::ranges::any_of(
        s, [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
}

bool same(const manifest& a, const manifest& b) {
    return a.CreatedAt == b.CreatedAt && a.Archive == b.Archive && a.Bytes == b.Bytes && a.SHA256 == b.SHA256;
}

}  // namespace

// libFuzzer calls this once before the first input. mbrtowc follows the locale, and a program
// starts in "C", where it would not read UTF-8.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    (void)std::setlocale(LC_CTYPE, "C.UTF-8");  // for the reference's UTF-8 reading
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<manifest> got = velkaro::decodeManifest(text);

    // Decoded text is UTF-8 whatever went in, and says what the reference says.
    if (got) {
        const auto createdAt = codePoints(got->CreatedAt);
        const auto archive = codePoints(got->Archive);
        const auto sha256 = codePoints(got->SHA256);
        check(createdAt && archive && sha256);
    }
    if (const std::optional<Expected> want = expected(text)) {
        // Must precede the field checks, since a refusal leaves the expected fields half filled.
        check(got.has_value() == want->decodes);
        if (got) {
            check(got->Bytes == want->bytes);
            check(codePoints(got->CreatedAt) == want->createdAt);
            check(codePoints(got->Archive) == want->archive);
            check(codePoints(got->SHA256) == want->sha256);
        }
    }

    // White space around the value changes nothing; anything else after it, or a form feed
    // before it, spoils it.
    const std::optional<manifest> spaced = velkaro::decodeManifest(" \r\n\t" + text + "\t\n\r ");
    // Holds for refused texts as well: added white space must not make one acceptable.
    check(spaced.has_value() == got.has_value());
    if (!got) return 0;
    check(spaced && same(*spaced, *got));
    // An accepted text is an object or null, and neither can take in a further "x".
    check(!velkaro::decodeManifest(text + "x"));
    check(!velkaro::decodeManifest("\f" + text));

    // A record whose values need no escaping reads back from its own text unchanged.
    if (!needsEscape(got->CreatedAt) && !needsEscape(got->Archive) && !needsEscape(got->SHA256)) {
        const std::optional<manifest> again = velkaro::decodeManifest(velkaro::encodeManifest(*got));
        check(again && same(*again, *got));
    }
    return 0;
}
