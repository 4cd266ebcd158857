#include <gtest/gtest.h>

#include "render/restore.h"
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

// pg_restore's text of privilege entries: every role a statement needs, whatever the object's name,
// and none from comments, psql's lines, literals or PUBLIC.
TEST(Owners, FindsTheRolesThatPrivilegeStatementsName) {
    const struct {
        std::string_view sql;
        std::set<std::string> roles;
    } cases[] = {
        {"REVOKE ALL ON TABLE s.t FROM app_owner;\nGRANT SELECT ON TABLE s.t TO app_owner WITH GRANT OPTION;",
         {"app_owner"}},
        {"GRANT UPDATE(v) ON TABLE s.t TO \"Odd One\";", {"Odd One"}},
        {R"(GRANT SELECT ON TABLE "to x"."FROM y" TO "a ""quoted""; role";)", {R"(a "quoted"; role)"}},
        {"REVOKE ALL ON FUNCTION s.f(timestamp with time zone) FROM PUBLIC;\n"
         "GRANT ALL ON FUNCTION s.f(timestamp with time zone) TO app_readers;",
         {"app_readers"}},
        {"ALTER DEFAULT PRIVILEGES FOR ROLE app_owner IN SCHEMA s GRANT SELECT ON TABLES  TO app_readers;",
         {"app_owner", "app_readers"}},
        {"SET SESSION AUTHORIZATION grantor;\nGRANT SELECT ON TABLE s.v TO app_readers;\n"
         "RESET SESSION AUTHORIZATION;",
         {"grantor", "app_readers"}},
        {"\\restrict abc\n--\n-- Name: TABLE t; Type: ACL; Schema: s; Owner: someone TO x\n--\n\n"
         "SET statement_timeout = 0;\nSELECT pg_catalog.set_config('search_path', '', false);\n"
         "GRANT SELECT ON LARGE OBJECT 24680 TO reader;\n\\unrestrict abc\n",
         {"reader"}},
        {"COMMENT ON TABLE s.t IS 'GRANT x TO y';", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(grantRoles(c.sql), c.roles);
    }
}

// Only the roles named and missing are refused; created from the roles file, a role brings the
// groups it is a member of, which its memberships need.
TEST(Owners, TheMissingRolesAndTheGroupsTheirCreationNeeds) {
    const std::vector<RoleStatement> statements = roleStatements(
        "CREATE ROLE readers;\nCREATE ROLE \"app user\";\nCREATE ROLE auditors;\n"
        "GRANT readers TO \"app user\" GRANTED BY postgres;\nGRANT auditors TO readers;\n");
    const std::set<std::string> existing = {"postgres", "owner"};
    const auto refused = missingRoles({"owner", "app user", "bare"}, existing, statements, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "the target's cluster lacks roles the archive names: app user, bare (create them, or pass "
              "--create-roles)");
    EXPECT_EQ(missingRoles({"owner"}, existing, statements, false), std::vector<std::string>{});
    EXPECT_EQ(missingRoles({"owner", "app user", "bare"}, existing, statements, true),
              (std::vector<std::string>{"app user", "auditors", "bare", "readers"}));
    EXPECT_EQ(missingRoles({"app user"}, {"readers"}, statements, true),
              std::vector<std::string>{"app user"});
}

}  // namespace
}  // namespace velkaro
