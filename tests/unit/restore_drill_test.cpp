#include <gtest/gtest.h>

#include "restore/drill.h"

namespace velkaro {
namespace {

constexpr std::int64_t kDay = 86400;

TEST(DrillDatabaseName, UtcSecondsAndFourRandomBytes) {
    const RandomPart random = {0x0a, 0xbc, 0xde, 0xf0, 0xff, 0xff, 0xff, 0xff};
    // 2026-12-15T07:04:09.999Z: the fraction is dropped.
    const Instant t{1797318249, 999'999'999};
    EXPECT_EQ(drillDatabaseName(t, random), "velkaro_drill_20261215070409_0abcdef0");
    EXPECT_EQ(drillDatabaseTime("velkaro_drill_20261215070409_0abcdef0"), (Instant{1797318249, 0}));
}

TEST(DrillDatabaseName, OnlyNamesOfExactlyTheFormAreSwept) {
    const Instant now{1797318249, 0};  // 2026-12-15T07:04:09Z
    struct Case {
        const char* name;
        bool stale;
    } const cases[] = {
        {"velkaro_drill_20261214070408_0abcdef0", true},    // a day and a second old
        {"velkaro_drill_20200229000000_00000000", true},    // a leap day
        {"velkaro_drill_20261214070409_0abcdef0", false},   // exactly a day old
        {"velkaro_drill_20261215070409_0abcdef0", false},   // just made
        {"velkaro_drill_20991231235959_0abcdef0", false},   // dated in the future
        {"velkaro_drill_20261214070408_0ABCDEF0", false},   // upper-case hex
        {"velkaro_drill_20261214070408_0abcdeg0", false},   // not hex
        {"velkaro_drill_20261214070408_0abcdef", false},    // seven digits
        {"velkaro_drill_20261214070408_0abcdef01", false},  // nine
        {"velkaro_drill_2026121407040_80abcdef0", false},   // thirteen digits of time
        {"velkaro_drill_20261214070408-0abcdef0", false},   // another separator
        {"velkaro_drill_20190229000000_00000000", false},   // no such day
        {"velkaro_drill_20261314070408_0abcdef0", false},   // month 13
        {"velkaro_drill_20261214240000_0abcdef0", false},   // hour 24
        {"velkaro_drill_20261214076000_0abcdef0", false},   // minute 60
        {"velkaro_drill_20261214070460_0abcdef0", false},   // second 60
        {"velkaro_drill_2026121407040a_0abcdef0", false},   // a letter in the time
        {"Velkaro_drill_20261214070408_0abcdef0", false},
        {"velkaro_drill_20261214070408_0abcdef0_", false},
        {"xvelkaro_drill_20261214070408_0abcdef0", false},
        {"control", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isStaleDrillDatabase(c.name, now), c.stale);
    }
    EXPECT_TRUE(
        isStaleDrillDatabase("velkaro_drill_20261215070409_0abcdef0", Instant{now.seconds + kDay, 1}));
}

}  // namespace
}  // namespace velkaro
