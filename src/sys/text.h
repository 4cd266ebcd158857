// Byte-text helpers shared by the subsystems: character classes, hexadecimal, UTF-8 and white
// space. Every text is bytes; nothing here depends on the locale.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkaro {

constexpr bool isAsciiDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

constexpr bool isAsciiLetter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(unsigned char c) {
    if (isAsciiDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two lower-case hexadecimal digits per byte, high half first.
std::string lowerHex(std::span<const unsigned char> bytes);

// The UTF-8 sequence at the front of `text` (which is not empty): its code point and its length
// in bytes, or a length of 0 when the bytes there are no well-formed sequence (overlong forms,
// surrogates and code points past U+10FFFF included).
struct Utf8Char {
    char32_t codePoint;
    std::size_t size;
};
Utf8Char decodeUtf8(std::string_view text);

// True for the code points with the Unicode White_Space property (ASCII ones included).
bool isUnicodeSpace(char32_t c);

// `text` without white space at both ends: ASCII white space, and Unicode white space read as
// UTF-8. A byte that is not valid UTF-8 is never white space.
std::string_view trimSpace(std::string_view text);

// Fields between runs of white space, none empty. Only ASCII white space separates in pure
// ASCII text; in text with a byte >= 0x80, every Unicode white-space character does.
std::vector<std::string_view> splitFields(std::string_view text);

// `text` on one line, for a message that quotes another program's: each run of line breaks
// becomes `separator`, line breaks at the end are dropped, any other control character is a space.
std::string foldLines(std::string_view text, std::string_view separator);

// `text` safe to show on a terminal, for names that come from elsewhere (the store's keys):
// control characters (C0, DEL, C1) and bytes that are not UTF-8 become \xNN, a backslash becomes
// \\; every other character, printable UTF-8 included, stays as it is.
std::string escapeControls(std::string_view text);

// The parts with `separator` between them.
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// "1 archive", "2 archives": `n` and the noun that agrees with it.
std::string counted(std::size_t n, std::string_view one, std::string_view many);

}  // namespace velkaro
