/*
 * Trims, splits, folds and escapes byte strings that may or may not be valid UTF-8. decodeUtf8 is
 * the base: trimming, escaping and the splitting of non-ASCII text go through it one sequence at a
 * time and take a malformed byte as a unit of its own, so their loops advance on bad input too.
 * Nothing is kept between calls. The views that trimSpace and splitFields return point into the
 * caller's bytes, which must outlive them.
 */
#include "sys/text.h"

#include <algorithm>

namespace velkaro {
namespace {

constexpr char32_t kInvalid = 0xFFFD;

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// One code point at the front of `s`; a malformed sequence counts as one byte of U+FFFD.
char32_t decodeFront(std::string_view s, std::size_t& len) {
    const Utf8Char c = decodeUtf8(s);
    // A length of 0 from decodeUtf8 becomes 1 here, because splitFields adds len to its position
    // and would stand still on a bad byte.
    len = c.size == 0 ? 1 : c.size;
    return c.size == 0 ? kInvalid : c.codePoint;
}

// Length of the white-space character that starts `s`, or 0 when it starts with none.
std::size_t spaceAtFront(std::string_view s, bool unicode) {
    if (!unicode) return isAsciiSpace(static_cast<unsigned char>(s[0])) ? 1 : 0;
    std::size_t len = 0;
    return isUnicodeSpace(decodeFront(s, len)) ? len : 0;
}

// Length of the white-space character that ends `s`, or 0 when it ends with none.
std::size_t spaceAtBack(std::string_view s) {
    // Step back over continuation bytes to where the last sequence would begin.
    std::size_t start = s.size() - 1;
    // A sequence has four bytes at most, which bounds the walk. For U+3000, bytes E3 80 80, start
    // goes from 2 over 1 to 0 and lands on the lead byte.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    std::size_t len = 0;
    const char32_t cp = decodeFront(s.substr(start), len);
    // A sequence that ends before the text does leaves stray bytes behind it: in 20 80 the space
    // decodes with length 1 of 2, so nothing is trimmed.
    if (start + len != s.size()) return 0;
    return isUnicodeSpace(cp) ? len : 0;
}

}  // namespace

std::string lowerHex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

Utf8Char decodeUtf8(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // C0 and C1 could only begin overlong forms of ASCII, and F5 upward would pass U+10FFFF, so
    // neither counts as a lead byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return {kInvalid, 0};
    }
    if (text.size() <= need) return {kInvalid, 0};
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if ((b & 0xC0) != 0x80) return {kInvalid, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone lets some bad forms through: E0 80 AF decodes to 0x2F, below the minimum
    // of 0x800, and F4 90 80 80 to 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 0};
    return {cp, need + 1};
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = spaceAtFront(text, true);
        if (n == 0) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        const std::size_t n = spaceAtBack(text);
        if (n == 0) break;
        text.remove_suffix(n);
    }
    return text;
}

std::vector<std::string_view> splitFields(std::string_view text) {
    // The ASCII test and isUnicodeSpace agree on bytes below 0x80, so for pure ASCII text this
    // flag changes no result and spares the decoding.
    const bool unicode =
        std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        const std::size_t space = spaceAtFront(text.substr(i), unicode);
        if (space > 0) {
            if (start != std::string_view::npos) fields.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
            i += space;
            continue;
        }
        if (start == std::string_view::npos) start = i;
        std::size_t len = 1;
        if (unicode) decodeFront(text.substr(i), len);
        i += len;
    }
    if (start != std::string_view::npos) fields.push_back(text.substr(start));
    return fields;
}

std::string foldLines(std::string_view text, std::string_view separator) {
    std::string out;
    // A break is written only once another character follows, which joins runs and drops those at
    // the end: "a\r\n\nb\n" with "; " gives "a; b". A break at the start does yield a separator.
    bool pendingBreak = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            pendingBreak = true;
            continue;
        }
        if (pendingBreak) out += separator;
        pendingBreak = false;
        // Without the cast a signed char would make bytes from 0x80 up negative, and UTF-8 text
        // would turn into spaces.
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
    return out;
}

std::string escapeControls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](unsigned char b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    };
    while (!text.empty()) {
        const Utf8Char c = decodeUtf8(text);
        if (c.size == 0 || c.codePoint < 0x20 || (c.codePoint >= 0x7f && c.codePoint < 0xa0)) {
            // A C1 control is two bytes in UTF-8; both are shown, so the escape names what was there.
            const std::size_t n = c.size == 0 ? 1 : c.size;
            for (std::size_t i = 0; i < n; ++i)
                escape(static_cast<unsigned char>(text[i]));
            text.remove_prefix(n);
            continue;
        }
        // Doubling the backslash keeps a literal \x1b in a name apart from an escaped ESC byte.
        if (c.codePoint == '\\') out += '\\';
        out.append(text.substr(0, c.size));
        text.remove_prefix(c.size);
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const std::string& part : parts) {
        // Compares addresses, not text, so an empty or repeated part still gets its separator.
        if (&part != parts.data()) text += separator;
        text += part;
    }
    return text;
}

std::string counted(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace velkaro
