#include "store/manifest_json.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sys/text.h"

namespace velkaro {
namespace {

enum class Field : std::uint8_t { other, createdAt, archive, bytes, sha256, rolesBytes, rolesSha256 };

struct Reader {
    const unsigned char* p;
    const unsigned char* end;

    // JSON's four white-space characters and no others: a form feed is an error, not a gap.
    void skipSpace() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }
    [[nodiscard]] bool at(char c) const { return p < end && *p == static_cast<unsigned char>(c); }
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
            return false;
        p += word.size();
        return true;
    }
};

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool hex4(const unsigned char* p, const unsigned char* end, char32_t& value) {
    if (end - p < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigitValue(p[i]);
        if (digit < 0) return false;
        value = value * 16 + static_cast<char32_t>(digit);
    }
    return true;
}

// A string at r.p (which is at its opening quote), unescaped into `out` when it is not null.
// Without `out` only the grammar is checked.
bool scanString(Reader& r, std::string* out) {
    ++r.p;
    if (out != nullptr) out->clear();
    for (;;) {
        const unsigned char* run = r.p;
        while (r.p < r.end && *r.p != '"' && *r.p != '\\' && *r.p >= 0x20 && *r.p < 0x80)
            ++r.p;
        if (out != nullptr)
            out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(r.p - run));
        if (r.p == r.end) return false;
        const unsigned char c = *r.p;
        if (c == '"') {
            ++r.p;
            return true;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            if (out == nullptr) {  // any byte will do where nothing is kept
                ++r.p;
                continue;
            }
            const std::size_t len =
                decodeUtf8({reinterpret_cast<const char*>(r.p), static_cast<std::size_t>(r.end - r.p)}).size;
            if (len == 0) {
                appendUtf8(*out, 0xFFFD);
                ++r.p;
            } else {
                out->append(reinterpret_cast<const char*>(r.p), len);
                r.p += len;
            }
            continue;
        }
        ++r.p;  // the backslash
        if (r.p == r.end) return false;
        char plain = 0;
        switch (*r.p++) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                char32_t cp = 0;
                if (!hex4(r.p, r.end, cp)) return false;
                r.p += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    char32_t low = 0;
                    // A pair only when a low half follows at once; otherwise the high half stands
                    // alone, and whatever follows is read on its own.
                    if (r.end - r.p >= 6 && r.p[0] == '\\' && r.p[1] == 'u' && hex4(r.p + 2, r.end, low) &&
                        low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        r.p += 6;
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                if (out != nullptr) appendUtf8(*out, cp);
                continue;
            }
            default: return false;
        }
        if (out != nullptr) *out += plain;
    }
}

// A number at r.p, grammar only; `integral` tells whether it had neither fraction nor exponent.
bool scanNumber(Reader& r, bool& integral) {
    if (r.at('-')) ++r.p;
    if (r.p == r.end || !isAsciiDigit(*r.p)) return false;
    if (*r.p++ != '0')
        while (r.p < r.end && isAsciiDigit(*r.p))
            ++r.p;
    integral = true;
    if (r.at('.')) {
        ++r.p;
        if (r.p == r.end || !isAsciiDigit(*r.p)) return false;
        while (r.p < r.end && isAsciiDigit(*r.p))
            ++r.p;
        integral = false;
    }
    if (r.at('e') || r.at('E')) {
        ++r.p;
        if (r.at('+') || r.at('-')) ++r.p;
        if (r.p == r.end || !isAsciiDigit(*r.p)) return false;
        while (r.p < r.end && isAsciiDigit(*r.p))
            ++r.p;
        integral = false;
    }
    return true;
}

// An integer member value within int64: no fraction, no exponent, no overflow.
bool readInt64(Reader& r, std::int64_t& value) {
    const unsigned char* start = r.p;
    bool integral = false;
    if (!scanNumber(r, integral) || !integral) return false;
    const bool negative = *start == '-';
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (const unsigned char* d = start + (negative ? 1 : 0); d < r.p; ++d) {
        const unsigned digit = *d - '0';
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

// A member name and its colon; leaves r.p at the value.
bool memberHead(Reader& r) {
    if (!r.at('"') || !scanString(r, nullptr)) return false;
    r.skipSpace();
    if (!r.at(':')) return false;
    ++r.p;
    r.skipSpace();
    return true;
}

// Steps into the object or array at r.p; true when it is empty, and so closed again already.
bool enterEmpty(Reader& r, char close) {
    ++r.p;
    r.skipSpace();
    if (!r.at(close)) return false;
    ++r.p;
    return true;
}

// Any one value at r.p. Nesting is kept in a heap stack, so depth costs memory, never the
// call stack.
bool skipValue(Reader& r) {
    std::vector<unsigned char> open;  // '{' or '[' of each container entered and not yet closed
    for (;;) {
        if (r.p == r.end) return false;
        switch (*r.p) {
            case '"':
                if (!scanString(r, nullptr)) return false;
                break;
            case '{':
                if (enterEmpty(r, '}')) break;
                open.push_back('{');
                if (!memberHead(r)) return false;
                continue;
            case '[':
                if (enterEmpty(r, ']')) break;
                open.push_back('[');
                continue;
            case 't':
                if (!r.literal("true")) return false;
                break;
            case 'f':
                if (!r.literal("false")) return false;
                break;
            case 'n':
                if (!r.literal("null")) return false;
                break;
            default: {
                bool integral = false;
                if (!scanNumber(r, integral)) return false;
                break;
            }
        }
        // A value ended: close the containers it completes, then go on to the next value.
        for (;;) {
            if (open.empty()) return true;
            r.skipSpace();
            if (r.at(',')) {
                ++r.p;
                r.skipSpace();
                if (open.back() == '{' && !memberHead(r)) return false;
                break;
            }
            if (!r.at(open.back() == '{' ? '}' : ']')) return false;
            ++r.p;
            open.pop_back();
        }
    }
}

bool sameKey(std::string_view name, std::string_view key) {
    if (name.size() != key.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != key[i]) return false;
    }
    return true;
}

Field fieldOf(std::string_view name) {
    if (sameKey(name, "created_at")) return Field::createdAt;
    if (sameKey(name, "archive")) return Field::archive;
    if (sameKey(name, "bytes")) return Field::bytes;
    if (sameKey(name, "sha256")) return Field::sha256;
    if (sameKey(name, "roles_bytes")) return Field::rolesBytes;
    if (sameKey(name, "roles_sha256")) return Field::rolesSha256;
    return Field::other;
}

// The member name at r.p (its opening quote) as a field. A name without escapes is matched as
// it stands; one with escapes is unescaped first, so "\u0061rchive" is archive.
bool readMemberName(Reader& r, Field& field) {
    if (!r.at('"')) return false;
    const unsigned char* start = r.p;
    if (!scanString(r, nullptr)) return false;
    const std::string_view raw(reinterpret_cast<const char*>(start + 1),
                               static_cast<std::size_t>(r.p - start - 2));
    if (raw.find('\\') == std::string_view::npos) {
        field = fieldOf(raw);
        return true;
    }
    Reader again{start, r.p};
    std::string name;
    scanString(again, &name);
    field = fieldOf(name);
    return true;
}

bool readStringOrNull(Reader& r, std::string& field) {
    if (r.at('"')) return scanString(r, &field);
    if (!r.literal("null")) return false;
    field.clear();
    return true;
}

// Not a digest: a roles_sha256 that is no string, so that no roles file ever matches it.
constexpr std::string_view kUnusableRoles = "-";

bool readMember(Reader& r, manifest& out) {
    Field field = Field::other;
    if (!readMemberName(r, field)) return false;
    r.skipSpace();
    if (!r.at(':')) return false;
    ++r.p;
    r.skipSpace();
    switch (field) {
        case Field::createdAt: return readStringOrNull(r, out.CreatedAt);
        case Field::archive: return readStringOrNull(r, out.Archive);
        case Field::sha256: return readStringOrNull(r, out.SHA256);
        // The roles file's members never decide whether the record decodes, which retention
        // takes from the four alone: a value of another kind reads as one that matches no file.
        case Field::rolesSha256:
            if (r.at('"') || r.at('n')) return readStringOrNull(r, out.rolesSha256);
            out.rolesSha256 = kUnusableRoles;
            return skipValue(r);
        case Field::rolesBytes: {
            if (r.literal("null")) {
                out.rolesBytes = 0;
                return true;
            }
            const unsigned char* start = r.p;
            if (readInt64(r, out.rolesBytes)) return true;
            r.p = start;
            out.rolesBytes = -1;
            return skipValue(r);
        }
        case Field::bytes:
            if (r.literal("null")) {
                out.Bytes = 0;
                return true;
            }
            return readInt64(r, out.Bytes);
        case Field::other: return skipValue(r);
    }
    return false;
}

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = kOnes * 0x80;

// Of eight bytes (the first in the lowest bits), the high bit of each that is a control
// character, not ASCII, a quote or a backslash. The lowest one flagged is always right, which is
// all that is asked: a borrow can only wrongly flag a byte above one that is rightly flagged.
std::uint64_t specialBytes(std::uint64_t x) {
    const auto zeroBytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t control = (x - kOnes * 0x20) & ~x & kHighs;
    return control | (x & kHighs) | zeroBytes(x ^ (kOnes * '"')) | zeroBytes(x ^ (kOnes * '\\'));
}

bool isSpecial(unsigned char c) {
    return c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
}

// A string value of plain ASCII without escapes, up to its closing quote: it reads the same
// through scanString. Eight bytes at a time, as this is most of a manifest. Leaves `at` past the
// quote.
bool plainString(std::string_view json, std::size_t& at, std::string_view& value) {
    const std::size_t start = at;
    for (;;) {
        if (json.size() - at < 8) {
            while (at < json.size() && !isSpecial(static_cast<unsigned char>(json[at])))
                ++at;
            break;
        }
        std::uint64_t eight = 0;
        std::memcpy(&eight, json.data() + at, sizeof eight);
        if constexpr (std::endian::native == std::endian::big) eight = std::byteswap(eight);
        const std::uint64_t special = specialBytes(eight);
        if (special != 0) {
            at += static_cast<std::size_t>(std::countr_zero(special)) / 8;
            break;
        }
        at += 8;
    }
    if (at == json.size() || json[at] != '"') return false;
    value = json.substr(start, at - start);
    ++at;
    return true;
}

// The fixed text `word` at `at`; its length is known here, so the comparison needs no call.
template <std::size_t N>
bool literalAt(std::string_view json, std::size_t& at, const char (&word)[N]) {
    constexpr std::size_t kLength = N - 1;
    if (json.size() - at < kLength || std::memcmp(json.data() + at, word, kLength) != 0) return false;
    at += kLength;
    return true;
}

// The text exactly as encodeManifest lays it out, with plain strings and a non-negative bytes of
// at most 18 digits (no overflow) without a leading zero. Anything else is left to the general
// reading, which decides it the same way where this one accepts.
bool decodeCanonical(std::string_view json, ManifestView& out) {
    std::size_t at = 0;
    if (!literalAt(json, at, "{\n  \"created_at\": \"") || !plainString(json, at, out.createdAt) ||
        !literalAt(json, at, ",\n  \"archive\": \"") || !plainString(json, at, out.archive) ||
        !literalAt(json, at, ",\n  \"bytes\": "))
        return false;
    const std::size_t digits = at;
    std::int64_t bytes = 0;
    for (; at < json.size() && isAsciiDigit(static_cast<unsigned char>(json[at])); ++at) {
        if (at - digits == 18) return false;
        bytes = bytes * 10 + (json[at] - '0');
    }
    const std::size_t count = at - digits;
    if (count == 0 || (count > 1 && json[digits] == '0')) return false;
    out.bytes = bytes;
    return literalAt(json, at, ",\n  \"sha256\": \"") && plainString(json, at, out.sha256) &&
           literalAt(json, at, "\n}\n") && at == json.size();
}

bool decodeGeneral(std::string_view json, manifest& out) {
    out.CreatedAt.clear();
    out.Archive.clear();
    out.Bytes = 0;
    out.SHA256.clear();
    out.rolesBytes = 0;
    out.rolesSha256.clear();
    const auto* begin = reinterpret_cast<const unsigned char*>(json.data());
    Reader r{begin, begin + json.size()};
    r.skipSpace();
    if (r.literal("null")) {
        r.skipSpace();
        return r.p == r.end;
    }
    if (!r.at('{')) return false;
    ++r.p;
    r.skipSpace();
    if (r.at('}')) {
        ++r.p;
    } else {
        for (;;) {
            if (!readMember(r, out)) return false;
            r.skipSpace();
            if (r.at('}')) {
                ++r.p;
                break;
            }
            if (!r.at(',')) return false;
            ++r.p;
            r.skipSpace();
        }
    }
    r.skipSpace();
    return r.p == r.end;
}

}  // namespace

bool decodeManifestInto(std::string_view json, manifest& out) {
    ManifestView view;
    if (!decodeCanonical(json, view)) return decodeGeneral(json, out);
    out.CreatedAt.assign(view.createdAt);
    out.Archive.assign(view.archive);
    out.Bytes = view.bytes;
    out.SHA256.assign(view.sha256);
    out.rolesBytes = 0;
    out.rolesSha256.clear();
    return true;
}

bool decodeManifestView(std::string_view json, ManifestView& out, manifest& spare) {
    if (decodeCanonical(json, out)) return true;
    if (!decodeGeneral(json, spare)) return false;
    out = {spare.CreatedAt, spare.Archive, spare.Bytes, spare.SHA256};
    return true;
}

std::optional<manifest> decodeManifest(std::string_view json) {
    manifest m;
    if (!decodeManifestInto(json, m)) return std::nullopt;
    return m;
}

}  // namespace velkaro
