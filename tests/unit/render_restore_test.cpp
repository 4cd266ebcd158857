#include <gtest/gtest.h>

#include "render/restore.h"

namespace velkaro {
namespace {

// With --owners the line says whether privileges came too (a backup without a roles file keeps
// none) and names the roles created; without it, it reads as it always did.
TEST(TableRestoreLine, SaysWhatOwnersAndPrivilegesCameBack) {
    TableRestoreResult r;
    r.archive = "/b/cp-x.dump";
    r.target = "postgresql://h/db";
    r.relations = {"core.orders"};
    r.entries = 9;
    r.seconds = 1.25;
    const std::string head =
        "restored core.orders (9 entries) from /b/cp-x.dump into postgresql://h/db in 1.2 s";
    EXPECT_EQ(tableRestoreLine(r), head + "\n");
    EXPECT_EQ(tableRestoreJson(r).find("owners"), std::string::npos);
    r.owners = true;
    EXPECT_EQ(tableRestoreLine(r),
              head + ", with their owners (no privileges were kept: the archive has no roles file)\n");
    r.privileges = true;
    r.createdRoles = {"app_owner", "app readers"};
    EXPECT_EQ(tableRestoreLine(r),
              head +
                  ", with their owners and privileges\ncreated 2 roles without passwords: "
                  "app_owner, app readers; set a password (ALTER ROLE ... PASSWORD) for "
                  "each that logs in\n");
    const std::string json = tableRestoreJson(r);
    EXPECT_NE(json.find(R"("owners":true,"privileges":true,"created_roles":["app_owner","app readers"])"),
              std::string::npos)
        << json;
}

}  // namespace
}  // namespace velkaro
