#include <gtest/gtest.h>

#include <optional>

#include "ctl/preflight.h"

namespace velkaro {
namespace {

struct VersionCase {
    const char* text;
    std::optional<int> major;
    const char* shown;  // majorText of it
};

// What pg_dump --version and the server's server_version say, and the major version compared.
const VersionCase kVersions[] = {
    {"pg_dump (PostgreSQL) 15.20 (Debian 15.20-0+deb12u1)", 1500, "15"},
    {"pg_dump (PostgreSQL) 12.0", 1200, "12"},
    {"pg_dump (PostgreSQL) 17devel", 1700, "17"},
    {"pg_dump (PostgreSQL) 9.6.24", 906, "9.6"},
    {"pg_dump (PostgreSQL) 10.1", 1000, "10"},
    {"15.5 (Ubuntu 15.5-1.pgdg22.04+1)", 1500, "15"},
    {"pg_dump (EnterpriseDB) 16.2", 1600, "16"},
    {"pg_dump (PostgreSQL) 9", std::nullopt, ""},  // a 9 without its second number says no major
    {"pg_dump (PostgreSQL)", std::nullopt, ""},
    {"pg_dump2 (x)", std::nullopt, ""},  // a digit inside a word is no version
    {"", std::nullopt, ""},
};

TEST(MajorVersion, FromVersionLines) {
    for (const VersionCase& c : kVersions) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(majorVersion(c.text), c.major);
        if (c.major) {
            EXPECT_EQ(majorText(*c.major), c.shown);
        }
    }
}

TEST(MajorVersion, OrdersAcrossTheNumberingChange) {
    // The comparison that refuses an older pg_dump: 9.6 < 10 < 12 < 15.
    EXPECT_LT(*majorVersion("9.6.1"), *majorVersion("10.0"));
    EXPECT_LT(*majorVersion("9.2.0"), *majorVersion("9.6.0"));
    EXPECT_LT(*majorVersion("12.0"), *majorVersion("15.1"));
}

}  // namespace
}  // namespace velkaro
