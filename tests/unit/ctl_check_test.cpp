/*
 * Checks how durations are read from text and how durations and byte counts are printed. Accepted
 * and refused texts stand in two tables, each with its own loop, so a new case is a new row.
 * Printing drops the smaller units, so a printed duration need not parse back to the same number.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "ctl/check.h"
#include "render/text.h"

namespace velkaro {
namespace {

struct DurationCase {
    const char* text;
    std::int64_t seconds;
};

// Units may come in any order and repeat, and they add up: 30m1h is 1,800 + 3,600. A number
// without a unit passes only alone.
const DurationCase kAccepted[] = {
    {"0", 0},
    {"90", 90},
    {"45s", 45},
    {"2m", 120},
    {"26h", 93'600},
    {"2d", 172'800},
    {"1h30m", 5'400},
    {"30m1h", 5'400},
    {"1d2h3m4s", 93'784},
    {"007m", 420},
    {"1h1h", 7'200},
    {"0s", 0},
    {"9223372036854775807", INT64_MAX},
};

// In the last row the digits fit 64 bits, but times 86,400 they pass INT64_MAX.
const char* const kRefused[] = {
    "",
    "1h30",
    "h",
    "1x",
    "-5",
    "+5",
    "1.5h",
    " 1h",
    "1h ",
    "1H",
    "1 h",
    "d1",
    "1hm",
    "1e3",
    "9223372036854775808",
    "106751991167301d",
};

TEST(ParseDuration, AcceptedTexts) {
    for (const DurationCase& c : kAccepted) {
        SCOPED_TRACE(c.text);
        const auto seconds = parseDuration(c.text);
        ASSERT_TRUE(seconds.has_value()) << seconds.error().text;
        EXPECT_EQ(*seconds, c.seconds);
    }
}

TEST(ParseDuration, RefusedTextsSayWhichAndWhy) {
    for (const char* text : kRefused) {
        SCOPED_TRACE(text);
        const auto seconds = parseDuration(text);
        ASSERT_FALSE(seconds.has_value());
        EXPECT_TRUE(seconds.error().text.starts_with("bad duration \"" + std::string(text) + "\": "));
    }
}

// Cut, not rounded, and a zero second unit is left out: 3,659 seconds are 1h 0m 59s and print as
// 1h. Negative values print as 0s.
TEST(FormatDuration, TheTwoLargestUnits) {
    const DurationCase kCases[] = {{"0s", 0},     {"45s", 45},       {"1m", 60},       {"5m30s", 330},
                                   {"1h", 3'600}, {"3h12m", 11'520}, {"1d2h", 93'784}, {"2d2h", 180'000},
                                   {"0s", -5},    {"1d", 86'400},    {"1h", 3'659}};
    for (const DurationCase& c : kCases) {
        EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
    }
}

TEST(FormatBytes, BinaryUnitsWithOneDecimal) {
    EXPECT_EQ(formatBytes(0), "0 B");
    EXPECT_EQ(formatBytes(1023), "1023 B");
    EXPECT_EQ(formatBytes(1024), "1.0 KiB");
    EXPECT_EQ(formatBytes(1536), "1.5 KiB");
    EXPECT_EQ(formatBytes(std::int64_t{135'190'939}), "128.9 MiB");
    EXPECT_EQ(formatBytes(std::int64_t{1} << 40), "1.0 TiB");
}

}  // namespace
}  // namespace velkaro
