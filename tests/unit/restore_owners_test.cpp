#include <gtest/gtest.h>

#include "render/drill.h"
#include "restore/owners.h"

namespace velkaro {
namespace {

// The listing prints names unquoted: the owner is the longest tail that names a known role.
TEST(Owners, FindsTheOwnerOfAListingLine) {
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

// Without the options a restore reads as it always did; with them it says so, and names the roles
// it created, once each, in both forms.
TEST(Owners, TheResultSaysWhatWasCreated) {
    RestoreResult r;
    r.archive = "/b/cp-x.dump";
    r.target = "postgresql://h/db";
    r.tables = 2;
    r.seconds = 1.25;
    EXPECT_EQ(restoreLine(r), "restored /b/cp-x.dump into postgresql://h/db: 2 tables in 1.2 s\n");
    EXPECT_EQ(restoreJson(r).find("owners"), std::string::npos);
    r.owners = true;
    EXPECT_EQ(restoreLine(r),
              "restored /b/cp-x.dump into postgresql://h/db: 2 tables in 1.2 s, with its owners and "
              "privileges\n");
    r.createdRoles = {"app_owner", "app user"};
    EXPECT_EQ(restoreLine(r),
              "restored /b/cp-x.dump into postgresql://h/db: 2 tables in 1.2 s, with its owners and "
              "privileges\ncreated 2 roles without passwords: app_owner, app user; set a password "
              "(ALTER ROLE ... PASSWORD) for each that logs in\n");
    const std::string json = restoreJson(r);
    EXPECT_NE(json.find(R"("owners":true,"created_roles":["app_owner","app user"])"), std::string::npos)
        << json;
}

}  // namespace
}  // namespace velkaro
