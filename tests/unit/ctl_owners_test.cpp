/*
 * Checks how an owner is read from a line of an archive listing: listedEntry cuts the numbers in
 * front, then listedOwner matches the tail against the known roles.
 */
#include <gtest/gtest.h>

#include "ctl/owners.h"

namespace velkaro {
namespace {

// The listing prints names unquoted: the owner is the longest tail that names a known role.
TEST(Owners, FindsTheOwnerOfAListingLine) {
    // Both app owner and owner are known, so the longer must win. Without a known tail the last
    // word is taken, as with else.
    const std::set<std::string> known = {"app owner", "owner", "postgres"};
    const struct {
        std::string_view line;
        std::string owner;
    } cases[] = {
        {"215; 1259 16392 TABLE s t app_owner", "app_owner"},
        {"215; 1259 16392 TABLE s t app owner", "app owner"},
        {"216; 1259 16399 TABLE DATA s my table owner", "owner"},
        {"2039; 826 16403 DEFAULT ACL s DEFAULT PRIVILEGES FOR TABLES postgres", "postgres"},
        {"3355; 1262 16390 DATABASE - app someone else", "else"},
        {"3; 0 0 COMMENT - EXTENSION plpgsql ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(listedOwner(listedEntry(c.line), known), c.owner);
    }
    EXPECT_EQ(listedEntry(";     Dumped from database version: 15.18"), "");
    EXPECT_EQ(listedEntry("215; 1259 16392 TABLE s t x"), "TABLE s t x");
}

}  // namespace
}  // namespace velkaro
