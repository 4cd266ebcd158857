/*
 * Checks the text helpers against literal inputs and exact outputs, the larger sets as tables
 * walked in a loop whose trace or message tells which row failed. Much of it guards the border
 * between text and raw bytes: malformed or cut UTF-8 must not be taken for white space or for a
 * printable character. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "sys/errno_text.h"
#include "sys/text.h"

namespace velkaro {
namespace {

TEST(TrimSpace, AsciiAndUnicodeWhiteSpaceAtBothEnds) {
    // Only the ends are trimmed, so the blank line inside "a\n\nb\n" survives. The byte 0xc2 also
    // starts the UTF-8 forms of U+00A0 and U+0085, so a lone one at the end must not be dropped as
    // half a space.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  pg_dump: error\n", "pg_dump: error"},
        {"a\n\nb\n", "a\n\nb"},
        {"\u00a0\u2003x y\u3000\u0085", "x y"},
        {"\xff x \xff", "\xff x \xff"},  // invalid UTF-8 is no white space
        {"x\xc2", "x\xc2"},              // a cut sequence at the end stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trimSpace(c.in), c.out);
    }
}

TEST(EscapeControls, ControlsAndBytesThatAreNotUtf8) {
    // Escapes are written byte by byte, which is why the single character U+009B comes out as two
    // of them. When adding rows, note that a \x escape in a C++ literal takes in every hex digit
    // that follows it; the inputs here have a character such as "[" or "." after it, or end there.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"cp-20261215T071456Z-3f9c0a7b12d4e856.dump", "cp-20261215T071456Z-3f9c0a7b12d4e856.dump"},
        {"cp-\x1b]0;owned\x07.dump", "cp-\\x1b]0;owned\\x07.dump"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"line\nbreak\r\t", R"(line\x0abreak\x0d\x09)"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b", "c1 \\xc2\\x9b"},                          // CSI as one UTF-8 character
        {"\xff\xc3", "\\xff\\xc3"},                                // not UTF-8, and a cut sequence
        {"back\\slash", "back\\\\slash"},                          // so an escape cannot be forged
        {"caf\xc3\xa9 \xe2\x98\xba", "caf\xc3\xa9 \xe2\x98\xba"},  // printable UTF-8 stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escapeControls(c.in), c.out);
    }
}

TEST(SplitFields, AsciiOnlyUnlessTheTextHoldsHighBytes) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(splitFields("  a \t b\v\fc  "), (V{"a", "b", "c"}));
    EXPECT_EQ(splitFields(""), V{});
    EXPECT_EQ(splitFields("   "), V{});
    EXPECT_EQ(splitFields("a\u00a0b c"), (V{"a", "b", "c"}));
    EXPECT_EQ(splitFields("a\u2028b"), (V{"a", "b"}));
    // Bytes that are not valid UTF-8 stay inside their field, and the ASCII space still splits.
    EXPECT_EQ(splitFields("\xe9t\xe9 x"), (V{"\xe9t\xe9", "x"}));
}

// Well-formed sequences only: no overlong forms, no surrogates, nothing past U+10FFFF.
TEST(DecodeUtf8, WellFormedSequencesOnly) {
    // The size covers the first character only: "\xC3\xA9x" gives 2 and leaves the x. Its value is
    // (0x03 << 6) | 0x29 = 0xE9. The limit is tested on both sides: F4 8F BF BF is U+10FFFF, and
    // F4 90 80 80 would be 0x110000.
    const struct {
        std::string_view bytes;
        char32_t codePoint;
        std::size_t size;  // 0: not well formed
    } cases[] = {
        {"a", U'a', 1},
        {"\xC3\xA9x", 0xE9, 2},
        {"\xE2\x80\x83", 0x2003, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xC0\xAF", 0, 0},          // overlong "/"
        {"\xE0\x9F\xBF", 0, 0},      // overlong
        {"\xED\xA0\x80", 0, 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xC3", 0, 0},              // cut short
        {"\xC3x", 0, 0},
        {"\x80", 0, 0},
        {"\xFF", 0, 0},
    };
    for (const auto& c : cases) {
        const Utf8Char got = decodeUtf8(c.bytes);
        EXPECT_EQ(got.size, c.size) << ::testing::PrintToString(c.bytes);
        // For malformed input only the size is checked; the 0 in the code point column of those
        // rows is a filler, not an expected value.
        if (c.size != 0) {
            EXPECT_EQ(got.codePoint, c.codePoint);
        }
    }
}

TEST(Hex, DigitValuesAndLowerCaseText) {
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
    // Most of these are the direct neighbours of the accepted ranges: "/" and ":" around the
    // digits, "@" and "G" around A to F, "`" and "g" around a to f. A range check that is off by
    // one fails here.
    for (const unsigned char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xFF'})
        EXPECT_EQ(hexDigitValue(c), -1) << int(c);
    // 0x0a and 0x00 show that each byte gives two digits, leading zero included.
    const unsigned char bytes[] = {0x3f, 0x9c, 0x0a, 0x7b, 0x00, 0xff};
    EXPECT_EQ(lowerHex(bytes), "3f9c0a7b00ff");
}

// The texts that the failure lines and the operations guide name, word for word.
TEST(ErrnoText, LowerCaseLinuxDescriptions) {
    // The last two rows fix the fallback: a number without a description, 0 included, is shown as
    // "errno" and the number.
    const struct {
        int err;
        const char* text;
    } cases[] = {
        {EPERM, "operation not permitted"},
        {ENOENT, "no such file or directory"},
        {EIO, "input/output error"},
        {ENXIO, "no such device or address"},
        {ENOEXEC, "exec format error"},
        {ECHILD, "no child processes"},
        {ENOMEM, "cannot allocate memory"},
        {EACCES, "permission denied"},
        {EEXIST, "file exists"},
        {ENOTDIR, "not a directory"},
        {EISDIR, "is a directory"},
        {EMFILE, "too many open files"},
        {ENOSPC, "no space left on device"},
        {EROFS, "read-only file system"},
        {ENAMETOOLONG, "file name too long"},
        {ELOOP, "too many levels of symbolic links"},
        {ESTALE, "stale file handle"},
        {EDQUOT, "disk quota exceeded"},
        {0, "errno 0"},
        {4242, "errno 4242"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errnoText(c.err), c.text) << c.err;
    EXPECT_EQ(pathError("open", "/x/y", EEXIST).text, "open /x/y: file exists");
    EXPECT_EQ(renameError("/a", "/b", EISDIR).text, "rename /a /b: is a directory");
}

TEST(FoldLines, RunsOfLineBreaksBecomeTheSeparatorAndOtherControlsSpaces) {
    // A run counts as one break however long it is, so "\r\n\r\n" gives a single " / ". A run at
    // the end gives nothing, but one at the start does give a separator. The tab and DEL each
    // become a space, and the one from a final DEL is kept.
    const struct {
        const char* in;
        const char* separator;
        const char* out;
    } cases[] = {
        {"", "; ", ""},
        {"connection refused\n", "; ", "connection refused"},
        {"host a: refused\nhost b: refused\n", "; ", "host a: refused; host b: refused"},
        {"a\r\n\r\nb", " / ", "a / b"},
        {"\na", " / ", " / a"},
        {"a\tb\x7f", " ", "a b "},
        {"a\nb", " ", "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(foldLines(c.in, c.separator), c.out);
    }
}

TEST(Joined, SeparatorOnlyBetweenParts) {
    EXPECT_EQ(joined({}, "; "), "");
    EXPECT_EQ(joined({"a"}, "; "), "a");
    // An empty part still counts as a part, so two separators meet around it.
    EXPECT_EQ(joined({"a", "", "c"}, "; "), "a; ; c");
}

TEST(Counted, NounAgreesWithTheNumber) {
    // Zero takes the plural.
    EXPECT_EQ(counted(0, "archive", "archives"), "0 archives");
    EXPECT_EQ(counted(1, "archive", "archives"), "1 archive");
    EXPECT_EQ(counted(2, "ok archive", "ok archives"), "2 ok archives");
}

}  // namespace
}  // namespace velkaro
