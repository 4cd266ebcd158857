// push over the store in memory: what it leaves of unfinished uploads, and retention in the store
// under object lock (what is deleted, what stays locked, whose locks are renewed).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "age/keys.h"
#include "ctl/push.h"
#include "remote/memory_store.h"
#include "store/manifest.h"
#include "support.h"
#include "sys/clock.h"
#include "sys/ed25519.h"
#include "sys/sha256.h"

namespace velkaro {
namespace {

constexpr std::int64_t kDay = 86'400;
const Instant kNow{1'800'000'000, 0};

class PushToStore : public ::testing::Test {
protected:
    void SetUp() override {
        const age::Identity identity = *age::generateIdentity();
        testing::writeFile(keys / "recipients.txt", age::formatRecipient(*age::recipientOf(identity)) + "\n");
        testing::writeFile(keys / "signing.pem", *privateKeyPem(*generateEd25519Key()));
        ASSERT_EQ(::chmod((keys / "signing.pem").c_str(), 0600), 0);
        remote.bucket = "memory";
        remote.prefix = "cp";
        copy.recipientsFile = keys / "recipients.txt";
        copy.signingKeyFile = keys / "signing.pem";
        store.now = kNow;
    }

    // An archive of the backup directory made at `created`, with its manifest.
    std::string archive(const Instant& created, const std::string& content) {
        const CivilTime c = toCivilUtc(created);
        char stamp[32];
        (void)std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02u%02u%02uZ", c.year, c.month, c.day, c.hour,
                            c.minute, c.second);
        const std::string name = std::string("cp-") + stamp + "-3f9c0a7b12d4e856.dump";
        testing::writeFile(dir / name, content);
        Sha256Stream h;
        h.update(content);
        testing::writeFile(dir / (name + ".json"),
                           encodeManifest({formatCreatedAt(created), name,
                                           static_cast<std::int64_t>(content.size()), h.hex().value_or("")}));
        return name;
    }

    PushReport pushAt(const Instant& now, int days = 14) {
        store.now = now;
        const PushOptions options{.dir = dir.path(),
                                  .newest = std::nullopt,
                                  .partBytes = std::size_t{5} << 20,
                                  .jobs = 1,
                                  .staleAfterSeconds = kDay,
                                  .progress = {}};
        auto report = push(store, options, remote, copy, Result<int>(days), now);
        EXPECT_TRUE(report.has_value()) << report.error().text;
        return report ? std::move(*report) : PushReport{};
    }

    std::set<std::string> uploadKeys() {
        std::set<std::string> keys;
        for (const MultipartUpload& u : store.uploads("").value_or(std::vector<MultipartUpload>{}))
            keys.insert(u.key);
        return keys;
    }

    testing::TempDir dir;
    testing::TempDir keys;
    MemoryStore store{MemoryStoreOptions{.bucket = "memory", .versioned = false, .objectLock = true}};
    RemoteSettings remote;
    RemoteCopySettings copy;
};

TEST_F(PushToStore, StaleUploadsOfItsOwnKeysAreAbortedAndAFailedOneLeavesNone) {
    const std::string name = archive({kNow.seconds - kDay, 0}, std::string(6 << 20, 'x'));
    const Instant old{kNow.seconds - 2 * kDay, 0};
    (void)store.startUpload("cp/" + name + ".age", old);                       // push's own, stale: aborted
    (void)store.startUpload("cp/" + name, old);                                // the plain form too
    (void)store.startUpload("cp/" + name + ".age", {kNow.seconds - 3600, 0});  // under way elsewhere: kept
    (void)store.startUpload("cp/notes.bin", old);                              // another tool's: kept
    (void)store.startUpload("cpx/" + name + ".age", old);                      // outside the prefix: kept

    // The archive's second part fails: its upload goes, and no manifest names a missing object.
    int parts = 0;
    store.fault = [&parts](std::string_view request, const std::string&) -> std::optional<Error> {
        if (request == "PART" && ++parts == 2)
            return Error{"PUT s3://memory/x (part 2): 500 InternalError", {}, 0, {}};
        return std::nullopt;
    };
    const PushReport report = pushAt(kNow);
    ASSERT_EQ(report.archives.size(), 1U);
    EXPECT_EQ(report.archives[0].outcome, PushOutcome::failed);
    EXPECT_EQ(report.archives[0].reason, "PUT s3://memory/x (part 2): 500 InternalError");
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    EXPECT_EQ(uploadKeys(),
              (std::set<std::string>{"cp/" + name + ".age", "cp/notes.bin", "cpx/" + name + ".age"}));
    // The one left of that key is the fresh one, not the failed push's.
    ASSERT_EQ(store.uploads("cp/" + name + ".age")->size(), 1U);
    EXPECT_EQ(store.uploads("cp/" + name + ".age")->front().initiated, isoTime({kNow.seconds - 3600, 0}));
    EXPECT_FALSE(store.head("cp/" + name + ".json", {})->has_value());

    // Pushed again without the fault: one object of two parts, and its manifest.
    store.fault = nullptr;
    const PushReport again = pushAt(kNow);
    ASSERT_EQ(again.archives.size(), 1U);
    EXPECT_EQ(again.archives[0].outcome, PushOutcome::pushed) << again.archives[0].reason;
    EXPECT_TRUE(store.head("cp/" + name + ".json", {})->has_value());
}

TEST_F(PushToStore, RetentionDeletesWhatExpiredAndKeepsWhatIsStillLocked) {
    copy.lock = RemoteLock::governance;
    const std::string a = archive({kNow.seconds - 40 * kDay, 0}, "a");
    const std::string b = archive({kNow.seconds - 30 * kDay, 0}, "b");
    const Instant earlier{kNow.seconds - 29 * kDay, 0};
    const PushReport first = pushAt(earlier);
    ASSERT_EQ(first.archives.size(), 2U);
    EXPECT_TRUE(first.ok());
    // The two newest are locked a day past the period from that push.
    EXPECT_EQ((*store.head("cp/" + a + ".age", {}))->lockUntil, isoTime({earlier.seconds + 15 * kDay, 0}));

    // One of them locked longer by hand: retention must leave it, and say so.
    const Instant held{kNow.seconds + 5 * kDay, 0};
    ASSERT_TRUE(store.putRetention("cp/" + b + ".age", {RetentionMode::governance, held}).has_value());
    const std::string c = archive({kNow.seconds - 2 * kDay, 0}, "c");
    const std::string d = archive({kNow.seconds - kDay, 0}, "d");
    const PushReport second = pushAt(kNow);
    EXPECT_TRUE(second.ok()) << (second.problems.empty() ? "" : second.problems.front());
    EXPECT_EQ(second.deleted, std::vector<std::string>{a + ".age"});
    ASSERT_EQ(second.locked.size(), 1U);
    EXPECT_EQ(second.locked[0].key, b + ".age");
    EXPECT_EQ(second.locked[0].until, isoTime(held));
    // Every version of a's keys is gone; b's manifest stays with its object.
    EXPECT_TRUE(store.versions("cp/" + a)->empty());
    EXPECT_TRUE(store.head("cp/" + b + ".json", {})->has_value());
    // The kept copies' locks reach a day past the period from now, never shorter.
    for (const std::string& kept : {c, d})
        EXPECT_EQ((*store.head("cp/" + kept + ".age", {}))->lockUntil,
                  isoTime({kNow.seconds + 15 * kDay, 0}));
}

}  // namespace
}  // namespace velkaro
