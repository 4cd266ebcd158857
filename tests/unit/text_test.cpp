/*
 * Checks trimming, field splitting and errno wording with fixed inputs and exact outputs, each
 * test standing alone. Since sys/text.h is included first, the build breaks if that header relies
 * on something it does not include itself.
 */
#include "sys/text.h"

#include <gtest/gtest.h>

#include "sys/errno_text.h"

namespace velkaro {
namespace {

TEST(TrimSpace, AsciiAndUnicodeWhiteSpaceAtBothEnds) {
    // The no-break space, em space, ideographic space and U+0085 go from the ends, while the plain
    // space between x and y stays.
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

TEST(SplitFields, AsciiOnlyUnlessTheTextHoldsHighBytes) {
    using V = std::vector<std::string_view>;
    // A run of mixed white space is one gap, so no empty field appears between a and b or at the
    // ends.
    EXPECT_EQ(splitFields("  a \t b\v\fc  "), (V{"a", "b", "c"}));
    EXPECT_EQ(splitFields(""), V{});
    EXPECT_EQ(splitFields("   "), V{});
    EXPECT_EQ(splitFields("a\u00a0b c"), (V{"a", "b", "c"}));
    EXPECT_EQ(splitFields("a\u2028b"), (V{"a", "b"}));
    EXPECT_EQ(splitFields("\xe9t\xe9 x"), (V{"\xe9t\xe9", "x"}));
}

TEST(ErrnoText, LowerCaseLinuxDescriptions) {
    EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(errnoText(EACCES), "permission denied");
    EXPECT_EQ(errnoText(ENOSPC), "no space left on device");
    EXPECT_EQ(errnoText(EDQUOT), "disk quota exceeded");
    EXPECT_EQ(errnoText(ENOEXEC), "exec format error");
    EXPECT_EQ(errnoText(0), "errno 0");
    EXPECT_EQ(errnoText(4242), "errno 4242");
    // The operation and path come first and the errno text last; a rename names both paths, source
    // before target.
    EXPECT_EQ(pathError("open", "/x/y", EEXIST).text, "open /x/y: file exists");
    EXPECT_EQ(renameError("/a", "/b", EISDIR).text, "rename /a /b: is a directory");
}

}  // namespace
}  // namespace velkaro
