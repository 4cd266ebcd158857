// push: the part size of a large archive and the lock of a kept copy (arithmetic), and push over
// the store in memory: what it leaves of unfinished uploads, and retention in the store under
// object lock (what is deleted, what stays locked, whose locks are renewed).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "age/keys.h"
#include "archives/bucket/remote_store.h"
#include "archives/bucket/tiers.h"
#include "ctl/push.h"
#include "remote/memory_store.h"
#include "store/manifest.h"
#include "store/manifest_json.h"
#include "store/rfc3339.h"
#include "store/roles_file.h"
#include "support.h"
#include "sys/clock.h"
#include "sys/ed25519.h"
#include "sys/fs.h"
#include "sys/sha256.h"
#include "sys/text.h"

namespace velkaro {
namespace {

constexpr std::int64_t kDay = 86'400;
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
        testing::writeFile(dir / (name + ".json"), encodeManifest({formatCreatedAt(created),
                                                                   name,
                                                                   static_cast<std::int64_t>(content.size()),
                                                                   h.hex().value_or(""),
                                                                   0,
                                                                   {}}));
        return name;
    }

    // The same with a roles file beside it, which its manifest covers.
    std::string archiveWithRoles(const Instant& created, const std::string& content,
                                 const std::string& roles) {
        const std::string name = archive(created, content);
        testing::writeFile(dir / rolesFileName(name), roles);
        manifest m = *decodeManifest(testing::readFile(dir / (name + ".json")));
        m.rolesBytes = static_cast<std::int64_t>(roles.size());
        m.rolesSha256 = lowerHex(*sha256Of(roles));
        testing::writeFile(dir / (name + ".json"), encodeManifest(m));
        return name;
    }

    PushReport pushAt(const Instant& now, const RetentionRule& rule = RetentionRule(14)) {
        store.now = now;
        const PushOptions options{.dir = dir.path(),
                                  .newest = std::nullopt,
                                  .partBytes = std::size_t{5} << 20,
                                  .jobs = 1,
                                  .staleAfterSeconds = kDay,
                                  .progress = {}};
        auto report = push(store, options, remote, copy, Result<RetentionRule>(rule), now);
        EXPECT_TRUE(report.has_value()) << report.error().text;
        return report ? std::move(*report) : PushReport{};
    }

    // A copy in the store as push makes it (a stand-in object, its manifest signed by push's key),
    // both keys locked until `objectLock` and `manifestLock` where given. Its name below the prefix.
    std::string storeCopy(const std::string& createdAt, std::optional<Instant> objectLock = std::nullopt,
                          std::optional<Instant> manifestLock = std::nullopt) {
        const Instant created = *parseRfc3339(createdAt);
        const CivilTime c = toCivilUtc(created);
        char stamp[32];
        (void)std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02u%02u%02uZ", c.year, c.month, c.day, c.hour,
                            c.minute, c.second);
        const std::string name = std::string("cp-") + stamp + "-00000000000000aa.dump";
        const std::string object(10, 'x');
        Sha256Stream h;
        h.update(object);
        const RemoteManifest m{.createdAt = createdAt,
                               .archive = name,
                               .bytes = 5,
                               .sha256 = std::string(64, '0'),
                               .object = name + ".age",
                               .objectBytes = 10,
                               .objectSha256 = h.hex().value_or(""),
                               .encryption = "age",
                               .recipients = {},
                               .roles = {},
                               .signature = {}};
        const Ed25519PrivateKey key = *parseEd25519PrivateKey(*readWholeFile(keys / "signing.pem"));
        const auto locked = [](std::optional<Instant> until) {
            PutOptions put;
            if (until) put.retention = Retention{RetentionMode::governance, *until};
            return put;
        };
        EXPECT_TRUE(store.put("cp/" + name + ".age", object, locked(objectLock)).has_value());
        EXPECT_TRUE(store.put("cp/" + name + ".json", *signedRemoteManifest(m, key), locked(manifestLock))
                        .has_value());
        return name;
    }

    std::string lockOf(const std::string& key) {
        const auto head = store.head("cp/" + key, {});
        return head && *head ? (*head)->lockUntil : "no such key";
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

// The roles file goes up with its archive, encrypted and locked like it, covered by the signed
// manifest; one that differs from its local manifest fails the archive before any manifest is
// written; retention deletes it with its pair.
TEST_F(PushToStore, TheRolesFileTravelsWithItsArchive) {
    copy.lock = RemoteLock::governance;
    const std::string a = archiveWithRoles({kNow.seconds - 40 * kDay, 0}, "a", "roles of a");
    const std::string b = archiveWithRoles({kNow.seconds - 30 * kDay, 0}, "b", "roles of b");
    testing::writeFile(dir / rolesFileName(b), "roles of B");  // the same size, another digest
    const Instant earlier{kNow.seconds - 29 * kDay, 0};
    const PushReport first = pushAt(earlier);
    ASSERT_EQ(first.archives.size(), 2U);
    EXPECT_EQ(first.archives[0].outcome, PushOutcome::failed);
    EXPECT_TRUE(first.archives[0].reason.starts_with("the roles file does not match its manifest"))
        << first.archives[0].reason;
    EXPECT_FALSE(store.head("cp/" + b + ".json", {})->has_value());
    EXPECT_FALSE(store.head("cp/" + b + ".age", {})->has_value());
    ASSERT_EQ(first.archives[1].outcome, PushOutcome::pushed) << first.archives[1].reason;

    const std::string key = "cp/" + rolesFileName(a) + ".age";
    const std::optional<ObjectHead> head = *store.head(key, {});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->lockUntil, isoTime({earlier.seconds + 15 * kDay, 0}));
    const std::string stored = *store.getSmall(key, kSmallObjectLimit);
    EXPECT_TRUE(stored.starts_with("age-encryption.org/v1\n"));
    EXPECT_EQ(stored.find("roles of a"), std::string::npos);
    const std::optional<RemoteManifest> m =
        decodeRemoteManifest(*store.getSmall("cp/" + a + ".json", kSmallObjectLimit));
    ASSERT_TRUE(m && m->roles);
    EXPECT_EQ(m->roles->object, rolesFileName(a) + ".age");
    EXPECT_EQ(m->roles->bytes, 10);
    EXPECT_EQ(m->roles->objectBytes, static_cast<std::int64_t>(stored.size()));
    EXPECT_EQ(m->roles->objectSha256, lowerHex(*sha256Of(stored)));

    (void)archive({kNow.seconds - 2 * kDay, 0}, "c");
    (void)archive({kNow.seconds - kDay, 0}, "d");
    testing::writeFile(dir / rolesFileName(b), "roles of b");
    const PushReport second = pushAt({kNow.seconds + 20 * kDay, 0});
    EXPECT_TRUE(second.ok()) << (second.problems.empty() ? "" : second.problems.front());
    EXPECT_EQ(second.deleted, (std::vector<std::string>{rolesFileName(a) + ".age", a + ".age"}));
    EXPECT_TRUE(store.versions("cp/" + a)->empty());
}

// A copy whose roles file is gone from the store is no whole backup: the next push copies it again.
TEST_F(PushToStore, ACopyThatLacksItsRolesFileIsCopiedAgain) {
    const std::string a = archiveWithRoles({kNow.seconds - kDay, 0}, "a", "roles of a");
    ASSERT_EQ(pushAt(kNow).archives.at(0).outcome, PushOutcome::pushed);
    EXPECT_EQ(pushAt(kNow).archives.at(0).reason, "already in the store");
    const std::string key = "cp/" + rolesFileName(a) + ".age";
    ASSERT_TRUE(store.remove(key, {}));
    const PushReport again = pushAt(kNow);
    ASSERT_EQ(again.archives.size(), 1U);
    EXPECT_EQ(again.archives[0].outcome, PushOutcome::pushed);
    EXPECT_EQ(again.archives[0].reason, "the store's copy lacked its roles file; copied again");
    EXPECT_TRUE(store.head(key, {})->has_value());
    EXPECT_EQ(pushAt(kNow).archives.at(0).reason, "already in the store");
}

TEST_F(PushToStore, TiersKeepTheirCopiesLockedToTheEndOfTheirKeepAndALockedCopyIsNotTouched) {
    // Now is Friday 2027-01-15T08:00Z, in ISO week 2; 14 days, 2 weekly, 3 monthly.
    copy.lock = RemoteLock::governance;
    const Instant held{kNow.seconds + 5 * kDay, 0};
    const Instant longer = *parseRfc3339("2027-06-01T00:00:00Z");
    struct Row {
        std::string name;
        const char* lock;  // expected after the push; nullptr: deleted
    };
    const std::vector<Row> rows = {
        {storeCopy("2027-01-14T08:00:00Z"), "2027-01-30T08:00:00Z"},  // the two newest: from now
        {storeCopy("2027-01-12T08:00:00Z"), "2027-01-30T08:00:00Z"},
        // Week 1's newest, within the days: the longer of the two locks (days: created + 15 days).
        {storeCopy("2027-01-08T08:00:00Z"), "2027-01-23T08:00:00Z"},
        // December's newest: to a day past the start of March, when two newer months would take
        // its place.
        {storeCopy("2026-12-28T08:00:00Z"), "2027-03-02T00:00:00Z"},
        {storeCopy("2026-12-20T08:00:00Z"), nullptr},
        // November's newest, locked longer by hand: never shortened.
        {storeCopy("2026-11-30T08:00:00Z", longer, longer), "2027-06-01T00:00:00Z"},
        // Expired, with its manifest still locked: neither key is tried.
        {storeCopy("2026-10-31T08:00:00Z", std::nullopt, held), ""},
        {storeCopy("2026-10-15T08:00:00Z"), nullptr},
    };
    const PushReport report = pushAt(kNow, RetentionRule(14, {0, 2, 3, 0}));
    EXPECT_TRUE(report.ok()) << (report.problems.empty() ? "" : report.problems.front());
    EXPECT_EQ(report.deleted, (std::vector<std::string>{rows[4].name + ".age", rows[7].name + ".age"}));
    ASSERT_EQ(report.locked.size(), 1U);
    EXPECT_EQ(report.locked[0].key, rows[6].name + ".json");
    EXPECT_EQ(report.locked[0].until, isoTime(held));
    std::set<std::string> left;
    const std::vector<ObjectInfo> listed = store.list("cp/", {}).value_or(std::vector<ObjectInfo>{});
    for (const ObjectInfo& o : listed)
        left.insert(o.key.substr(3));
    std::set<std::string> expected;
    for (const Row& row : rows) {
        if (row.lock == nullptr) continue;
        expected.insert(row.name + ".age");
        expected.insert(row.name + ".json");
        if (*row.lock == '\0') continue;  // locked by hand only on its manifest
        for (const char* suffix : {".age", ".json"})
            EXPECT_EQ(lockOf(row.name + suffix), row.lock) << row.name << suffix;
    }
    EXPECT_EQ(left, expected);
    EXPECT_EQ(lockOf(rows[6].name + ".age"), "");

    // list --remote's decision is push's: what keeps each copy left.
    const StoreTrust trust{
        .encryption = RemoteEncryption::age,
        .verifyKey = *publicKeyOf(*parseEd25519PrivateKey(*readWholeFile(keys / "signing.pem"))),
        .allowUnsigned = false};
    const auto inStore = readRemoteInventory(store, "cp", trust, kNow, RetentionRule(14, {0, 2, 3, 0}), 2);
    ASSERT_TRUE(inStore.has_value()) << inStore.error().text;
    std::vector<std::pair<std::string, int>> kept;
    for (const ArchiveRow& row : inStore->inventory.archives)
        kept.emplace_back(row.name, row.keptBy);
    const auto bits = [](std::initializer_list<KeepRule> rules) {
        int b = 0;
        for (const KeepRule r : rules)
            b |= ruleBit(r);
        return b;
    };
    EXPECT_EQ(
        kept,
        (std::vector<std::pair<std::string, int>>{
            {rows[0].name, bits({KeepRule::newest, KeepRule::days, KeepRule::weekly, KeepRule::monthly})},
            {rows[1].name, bits({KeepRule::newest, KeepRule::days})},
            {rows[2].name, bits({KeepRule::days, KeepRule::weekly})},
            {rows[3].name, bits({KeepRule::monthly})},
            {rows[5].name, bits({KeepRule::monthly})},
            {rows[6].name, 0},
        }));
}

}  // namespace
}  // namespace velkaro
