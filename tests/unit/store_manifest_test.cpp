/*
 * Checks the exact text of a manifest and how it is put in place beside a finished archive.
 * publishManifest creates the text under a ".json.tmp" name, brings it to its ".json" name, and
 * then opens the directory and hands that handle to the caller's Cleanups. This order decides what
 * a failure leaves behind: an early one leaves the archive without a manifest, a late one leaves
 * both in place although an error is returned.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/manifest.h"
#include "store/manifest_json.h"
#include "store/rfc3339.h"
#include "support.h"

namespace velkaro {
namespace {

using testing::exists;
using testing::namesIn;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kArchive = "cp-20261215T071456Z-0123456789abcdef.dump";
constexpr const char* kDigest = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Each byte equals its index, so the text in kDigest shows a wrong byte order or a dropped leading
// zero at once.
std::array<unsigned char, 32> countingDigest() {
    std::array<unsigned char, 32> d{};
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<unsigned char>(i);
    return d;
}

Instant at(CivilTime c, std::int32_t nanos = 0) {
    return Instant{toEpochSeconds(c), nanos};
}

TEST(EncodeManifest, ExactText) {
    // The last two members, here 0 and empty, leave no trace in the text.
    const manifest m{"2026-12-15T07:14:56Z", kArchive, 1234567, kDigest, 0, {}};
    EXPECT_EQ(encodeManifest(m),
              "{\n"
              "  \"created_at\": \"2026-12-15T07:14:56Z\",\n"
              "  \"archive\": \"cp-20261215T071456Z-0123456789abcdef.dump\",\n"
              "  \"bytes\": 1234567,\n"
              "  \"sha256\": \"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\"\n"
              "}\n");
}

// The 194 holds only while the time has 20 characters, the archive name 41 and the digest 64. The
// largest 64-bit size has 19 digits, which gives 213.
TEST(EncodeManifest, LengthIs194PlusTheDigitsOfBytes) {
    const struct {
        std::int64_t bytes;
        std::size_t length;
    } cases[] = {{1, 195}, {1234567, 201}, {1234567890, 204}, {9223372036854775807, 213}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(encodeManifest(manifest{"2026-12-15T07:14:56Z", kArchive, c.bytes, kDigest, 0, {}}).size(),
                  c.length);
    }
}

// Rounding up could move a time into the next second, day or year. Before 1970 the fraction still
// counts forward: second -1 with 500,000,000 nanoseconds is half a second before the epoch and is
// printed as 23:59:59.
TEST(FormatCreatedAt, CutsTheFractionNeverRoundsUp) {
    const struct {
        Instant t;
        const char* text;
    } cases[] = {
        {at({2026, 12, 31, 23, 59, 59}, 999'999'999), "2026-12-31T23:59:59Z"},
        {at({2026, 12, 15, 23, 59, 59}, 999'000'000), "2026-12-15T23:59:59Z"},
        {at({2024, 2, 29, 0, 0, 0}, 1), "2024-02-29T00:00:00Z"},
        {Instant{0, 0}, "1970-01-01T00:00:00Z"},
        {at({1969, 12, 31, 23, 59, 59}, 500'000'000), "1969-12-31T23:59:59Z"},
        {at({9999, 12, 31, 23, 59, 59}, 999'999'999), "9999-12-31T23:59:59Z"},
        {at({0, 1, 1, 0, 0, 7}, 0), "0000-01-01T00:00:07Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatCreatedAt(c.t), c.text);
    }
}

class PublishManifest : public ::testing::Test {
protected:
    // Must be declared before finalPath, whose initializer uses it.
    TempDir dir;
    std::string finalPath = dir / kArchive;
    // The content is 13 bytes long, the size the tests pass to publishManifest.
    void SetUp() override { writeFile(finalPath, "archive bytes"); }
};

TEST_F(PublishManifest, WritesTheRecordBesideTheArchiveAndKeepsTheDirectoryOpen) {
    Cleanups cleanups;
    const Instant before = wallClockNow();
    ASSERT_TRUE(publishManifest(dir.path(), kArchive, finalPath, 13, countingDigest(), cleanups));
    const Instant after = wallClockNow();

    const std::string text = readFile(finalPath + ".json");
    const auto m = decodeManifest(text);
    ASSERT_TRUE(m);
    // The creation time cannot be known beforehand, so it is taken from the decoded text; encoding
    // it again must then reproduce the file byte for byte.
    EXPECT_EQ(text, encodeManifest(manifest{m->CreatedAt, kArchive, 13, kDigest, 0, {}}));
    const auto created = parseRfc3339(m->CreatedAt);
    ASSERT_TRUE(created);
    EXPECT_LE(*created, after);
    // The recorded time has lost its fraction, so the lower bound must lose it too: a start at
    // 10.7 seconds may be recorded as 10.
    EXPECT_GE(*created, (Instant{before.seconds, 0}));

    struct stat st{};
    ASSERT_EQ(::stat((finalPath + ".json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    // Also shows that no ".json.tmp" file remains.
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{kArchive, std::string(kArchive) + ".json"}));
    EXPECT_EQ(cleanups.actions.size(), 1U);  // the directory handle, closed when the run ends
}

TEST_F(PublishManifest, FailedWriteLeavesTheArchiveWithoutManifest) {
    // The temporary file must not exist yet, so one left behind makes the open fail instead of
    // being overwritten.
    writeFile(finalPath + ".json.tmp", "left by a killed run");
    Cleanups cleanups;
    auto result = publishManifest(dir.path(), kArchive, finalPath, 13, countingDigest(), cleanups);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "open " + finalPath + ".json.tmp: file exists");
    EXPECT_FALSE(exists(finalPath + ".json"));
    EXPECT_TRUE(exists(finalPath));
    EXPECT_TRUE(cleanups.actions.empty());
}

TEST_F(PublishManifest, DirectoryThatCannotBeOpenedFailsAfterTheManifestIsInPlace) {
    Cleanups cleanups;
    // The directory and the archive path are separate arguments, which lets the manifest be
    // written while opening the directory fails.
    const std::string missing = dir / "gone";
    auto result = publishManifest(missing, kArchive, finalPath, 13, countingDigest(), cleanups);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "open " + missing + ": no such file or directory");
    EXPECT_TRUE(exists(finalPath + ".json"));
    EXPECT_TRUE(cleanups.actions.empty());
}

}  // namespace
}  // namespace velkaro
