/*
 * Checks path cleaning, joining and relating as plain text work: no case creates a file or
 * directory, so each expected result follows from the spelling of the inputs alone.
 */
#include <gtest/gtest.h>

#include "sys/path.h"

namespace velkaro {
namespace {

struct CleanCase {
    const char* in;
    const char* out;
};

TEST(CleanPath, LexicalRules) {
    // A ".." removes the element before it; with none left it vanishes at the root but stays in a
    // relative path. "/a/b/../../.." drops b, then a, then has nothing to drop and gives "/",
    // while "a/../.." keeps its second "..". Only an element that is exactly ".." climbs, so
    // "..cache" and "..." are ordinary names.
    const CleanCase cases[] = {
        {"", "."},
        {"/", "/"},
        {"//", "/"},
        {"/mnt//dados/./", "/mnt/dados"},
        {"/mnt/dados/x/..", "/mnt/dados"},
        {"/..", "/"},
        {"/../../a", "/a"},
        {"/a/b/../../..", "/"},
        {"a/../..", ".."},
        {"../../a", "../../a"},
        {"./a/./b/", "a/b"},
        {"/mnt/dados/..cache", "/mnt/dados/..cache"},
        {"/a/.../b", "/a/.../b"},
        {"/ /x", "/ /x"},
    };
    for (const CleanCase& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanPath(c.in), c.out);
    }
}

TEST(JoinPath, JoinsWithOneSlashAndCleans) {
    EXPECT_EQ(joinPath("/srv", "data"), "/srv/data");
    EXPECT_EQ(joinPath("/", "srv"), "/srv");
    // A leading slash on the second part does not make it replace the first.
    EXPECT_EQ(joinPath("/srv/", "/x/"), "/srv/x");
    EXPECT_EQ(joinPath(".", "pg_dump"), "pg_dump");
    EXPECT_EQ(joinPath("/mnt/dados", "velkaro-backups/control-plane"),
              "/mnt/dados/velkaro-backups/control-plane");
}

TEST(RelativePath, ElementByElement) {
    // Whole elements are compared, case included: "/mnt/dadosX" shares only "/mnt" with the base,
    // hence one ".."; "/Mnt/dados/x" shares only the root, hence two.
    const struct {
        const char* base;
        const char* target;
        const char* rel;
    } cases[] = {
        {"/mnt/dados", "/mnt/dados", "."},
        {"/mnt/dados", "/mnt/dados/velkaro-backups/control-plane", "velkaro-backups/control-plane"},
        {"/mnt/dados", "/mnt", ".."},
        {"/mnt/dados", "/mnt/other", "../other"},
        {"/mnt/dados", "/mnt/dadosX", "../dadosX"},
        {"/mnt/dados", "/Mnt/dados/x", "../../Mnt/dados/x"},
        {"/mnt/dados", "/mnt/dados/..cache", "..cache"},
        {"/", "/srv", "srv"},
        {"/", "/", "."},
        {"/mnt/dados", "/", "../.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " -> " + c.target);
        EXPECT_EQ(relativePath(c.base, c.target), c.rel);
    }
}

}  // namespace
}  // namespace velkaro
