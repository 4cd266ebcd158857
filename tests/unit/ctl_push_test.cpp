// push's arithmetic: the part size of a large archive and the lock of a kept copy.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ctl/push.h"

namespace velkaro {
namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
constexpr std::size_t kDefaultPart = std::size_t{16} << 20;

struct PartCase {
    std::int64_t objectBytes;
    std::size_t partBytes;
    std::optional<std::int64_t> expected;
};

TEST(PushPartSize, RaisedToTheSmallestMiBMultipleThatFitsTenThousandParts) {
    const PartCase cases[] = {
        {0, kDefaultPart, 16 * kMiB},
        {16 * kMiB * 10'000, kDefaultPart, 16 * kMiB},  // exactly 10,000 parts
        {16 * kMiB * 10'000 + 1, kDefaultPart, 17 * kMiB},
        {200 * kGiB, kDefaultPart, 21 * kMiB},  // 20.48 MiB a part
        {200 * kGiB, std::size_t{64} << 20, 64 * kMiB},
        {5 * kGiB * 10'000, kDefaultPart, 5 * kGiB},  // the store's largest part
        {5 * kGiB * 10'000 + 1, kDefaultPart, std::nullopt},
    };
    for (const PartCase& c : cases) {
        const std::optional<std::size_t> got = partSizeFor(c.objectBytes, c.partBytes);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.objectBytes;
        if (!got) continue;
        EXPECT_EQ(static_cast<std::int64_t>(*got), *c.expected) << c.objectBytes;
        EXPECT_LE(c.objectBytes, static_cast<std::int64_t>(*got) * 10'000) << c.objectBytes;
    }
}

TEST(PushPartSize, TheEncryptedBoundHoldsWhatAgeAdds) {
    // age: header, a 16-byte nonce, 16 bytes per 64 KiB chunk (an empty input still has one).
    EXPECT_EQ(storedBytesBound(1000, 0), 1000);
    for (const std::int64_t bytes : {std::int64_t{0}, std::int64_t{65'536}, 157 * kGiB}) {
        const std::int64_t chunks = bytes == 0 ? 1 : (bytes + 65'535) / 65'536;
        EXPECT_GE(storedBytesBound(bytes, 1), bytes + 16 + chunks * 16 + 200) << bytes;
    }
    // With the default parts, an archive above about 156 GiB needs larger ones.
    EXPECT_EQ(partSizeFor(storedBytesBound(150 * kGiB, 1), kDefaultPart), kDefaultPart);
    EXPECT_GT(*partSizeFor(storedBytesBound(157 * kGiB, 1), kDefaultPart), kDefaultPart);
}

struct LockCase {
    const char* what;
    std::int64_t createdDaysAgo;
    bool newest;
    std::int64_t expectedFromNow;  // seconds after now
};

TEST(PushLockUntil, KeptCopiesLockPastRetentionAndTheNewestPastRetentionFromNow) {
    constexpr std::int64_t kDay = 86'400;
    const Instant now{1'800'000'000, 0};
    const int days = 14;
    const LockCase cases[] = {
        {"fresh", 0, false, 15 * kDay},
        {"ten days old", 10, false, 5 * kDay},
        {"ten days old, one of the two newest", 10, true, 15 * kDay},
        {"a year old, one of the two newest", 365, true, 15 * kDay},
        {"past retention: still a day from now", 20, false, kDay},
        {"dated ahead", -3, true, 18 * kDay},
    };
    for (const LockCase& c : cases) {
        const Instant created{now.seconds - c.createdDaysAgo * kDay, 0};
        EXPECT_EQ(lockUntil(created, days, now, c.newest).seconds - now.seconds, c.expectedFromNow) << c.what;
    }
}

}  // namespace
}  // namespace velkaro
