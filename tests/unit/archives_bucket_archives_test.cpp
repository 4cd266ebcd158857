// The bucket's reading over the store in memory: the inventory's states, the one verification
// pass that verify --remote and a restore's fetch share, and the choice of the newest archive.
#include "archives/bucket/archives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "age_support.h"
#include "archives/bucket/remote_fetch.h"
#include "archives/bucket/remote_store.h"
#include "ctl/check.h"
#include "ctl/metrics.h"
#include "ctl/remote_verify.h"
#include "remote/memory_store.h"
#include "store/rfc3339.h"
#include "support.h"
#include "sys/ed25519.h"
#include "sys/sha256.h"
#include "sys/text.h"

namespace velkaro {
namespace {

std::string sha256Hex(std::string_view bytes) {
    Sha256Stream h;
    h.update(bytes);
    return h.hex().value_or("");
}

std::string archiveName(int day) {
    return "cp-202612" + std::to_string(10 + day) + "T071456Z-3f9c0a7b12d4e856.dump";
}

class Bucket : public ::testing::Test {
protected:
    void SetUp() override {
        identity = *age::generateIdentity();
        recipient = *age::recipientOf(identity);
        signing = *generateEd25519Key();
        trust.verifyKey = *publicKeyOf(signing);
        store.now = Instant{1'800'000'000, 0};
    }

    // A copy as push makes it, its manifest signed by `key` (the store's own when none).
    RemoteManifest pushCopy(int day, const std::string& plain, const Ed25519PrivateKey* key = nullptr) {
        const std::string name = archiveName(day);
        const std::string object = *testing::encrypt(std::span(&recipient, 1), plain);
        RemoteManifest m{.createdAt = "2026-12-" + std::to_string(10 + day) + "T07:14:56Z",
                         .archive = name,
                         .bytes = static_cast<std::int64_t>(plain.size()),
                         .sha256 = sha256Hex(plain),
                         .object = name + ".age",
                         .objectBytes = static_cast<std::int64_t>(object.size()),
                         .objectSha256 = sha256Hex(object),
                         .encryption = "age",
                         .recipients = {age::formatRecipient(recipient)},
                         .roles = {},
                         .signature = {}};
        EXPECT_TRUE(store.put("cp/" + name + ".age", object, {}).has_value());
        putManifest(m, key);
        return m;
    }

    void putManifest(const RemoteManifest& m, const Ed25519PrivateKey* key = nullptr) {
        const std::string text = *signedRemoteManifest(m, key != nullptr ? *key : signing);
        EXPECT_TRUE(store.put("cp/" + m.archive + ".json", text, {}).has_value());
    }

    void flipByte(const std::string& key, std::size_t at) {
        std::string bytes = *store.getSmall(key, std::size_t{1} << 30);
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        ASSERT_TRUE(store.put(key, bytes, {}).has_value());
    }

    void clear() {
        for (const ObjectInfo& o : store.list("", {}).value_or(std::vector<ObjectInfo>{}))
            ASSERT_TRUE(store.remove(o.key, {}).has_value());
    }

    RemoteInventory inventory() {
        auto inv = readRemoteInventory(store, "cp", trust, store.now, Result<int>(14), 2);
        EXPECT_TRUE(inv.has_value()) << inv.error().text;
        return inv ? std::move(*inv) : RemoteInventory{};
    }

    std::map<std::string, std::string> states() {
        std::map<std::string, std::string> found;
        for (const ArchiveRow& row : inventory().inventory.archives)
            found[row.name] =
                std::string(stateName(row.state)) + (row.problem.empty() ? "" : ": " + row.problem);
        return found;
    }

    MemoryStore store;
    age::Identity identity;
    age::Recipient recipient;
    Ed25519PrivateKey signing;
    StoreTrust trust;
};

TEST_F(Bucket, InventoryStatesComeFromTheManifestItsSignatureAndTheSetting) {
    pushCopy(1, "one");
    RemoteManifest other = pushCopy(2, "two");
    other.object = archiveName(3) + ".age";
    putManifest(other);  // names another object
    const Ed25519PrivateKey stranger = *generateEd25519Key();
    pushCopy(3, "three", &stranger);
    const RemoteManifest unsignedCopy = pushCopy(4, "four");
    ASSERT_TRUE(store.put("cp/" + unsignedCopy.archive + ".json", encodeRemoteManifest(unsignedCopy), {}));
    pushCopy(5, "five");
    ASSERT_TRUE(store.put("cp/" + archiveName(5) + ".json", "{not json", {}));
    ASSERT_TRUE(store.put("cp/" + archiveName(6), "stored plain", {}));  // no manifest, and not age
    RemoteManifest sized = pushCopy(7, "seven");
    sized.objectBytes += 1;
    putManifest(sized);
    // Foreign keys: other names, another prefix, a manifest without its object.
    for (const std::string& key :
         std::vector<std::string>{"cp/notes.txt", "cp/" + archiveName(8) + ".tmp",
                                  "cpx/" + archiveName(1) + ".age", "cp/" + archiveName(9) + ".json"})
        ASSERT_TRUE(store.put(key, "x", {}));

    const std::map<std::string, std::string> expected = {
        {archiveName(1), "ok"},
        {archiveName(2), "bad-manifest: names another archive or object"},
        {archiveName(3),
         "bad-signature: the manifest's signature is not VELKARO_REMOTE_VERIFY_KEY_FILE's key's"},
        {archiveName(4), "unsigned: the manifest is not signed"},
        {archiveName(5), "bad-manifest: does not decode"},
        {archiveName(6), "no-manifest"},
        {archiveName(7), "size-mismatch"},
    };
    EXPECT_EQ(states(), expected);
    EXPECT_EQ(inventory().inventory.orphanManifests, std::vector<std::string>{archiveName(9) + ".json"});
    EXPECT_EQ(inventory().inventory.directory, "s3://memory/cp");

    // The setting, not the store, says how copies are kept; without the key nothing is trusted.
    trust.encryption = RemoteEncryption::none;
    EXPECT_TRUE(states()[archiveName(1)].starts_with("wrong-encryption: stored encrypted as "));
    trust.encryption = RemoteEncryption::age;
    trust.verifyKey.reset();
    EXPECT_TRUE(states()[archiveName(1)].starts_with("unsigned: VELKARO_REMOTE_VERIFY_KEY_FILE is not set"));
    trust.allowUnsigned = true;
    EXPECT_EQ(states()[archiveName(4)], "ok");
}

// verify --remote --deep and a restore's fetch read through one pass: one damage, one message.
TEST_F(Bucket, OneDamageIsDescribedAlikeByVerifyAndFetch) {
    const testing::TempDir tmp;
    const std::string plain = testing::pattern(300'000);
    struct Case {
        const char* what;
        std::function<void(RemoteManifest&)> damage;
        std::string problem;  // a prefix of what both say
    };
    const std::vector<Case> cases = {
        {"a flipped byte", [this](RemoteManifest& m) { flipByte("cp/" + m.object, 100'000); },
         "object sha256 mismatch: "},
        {"a manifest of other plain bytes",
         [this](RemoteManifest& m) {
             m.sha256 = sha256Hex("other");
             putManifest(m);
         },
         "archive sha256 mismatch: " + sha256Hex(plain)},
        {"a manifest of another size",
         [this](RemoteManifest& m) {
             m.bytes += 1;
             putManifest(m);
         },
         "archive is 300000 bytes, manifest says 300001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear();
        RemoteManifest m = pushCopy(1, plain);
        c.damage(m);
        const RemoteInventory inv = inventory();
        ASSERT_EQ(inv.inventory.archives.size(), 1U);
        const ArchiveRow& row = inv.inventory.archives[0];
        ASSERT_EQ(row.state, ArchiveState::ok);
        const std::vector<age::Identity> identities = {identity};
        // verify --remote --deep says what this very pass found (and then pg_restore's word).
        const StoredRead read =
            readStoredObject(store, inv.objects[0], trust, identities, ReadDepth::plain, nullptr);
        ASSERT_FALSE(read.failure.has_value()) << read.failure->text;
        ASSERT_EQ(read.problems.size(), 1U) << describe(read.problems);
        EXPECT_TRUE(describe(read.problems).starts_with(c.problem)) << describe(read.problems);
        const auto fetched = fetchRemoteArchive(store, row, inv.objects[0], trust, identities, tmp.path());
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error().kind, ErrorKind::damage);
        EXPECT_EQ(fetched.error().text,
                  row.name + " does not match its manifest: " + describe(read.problems));
    }
}

TEST_F(Bucket, AKeyThatDoesNotFitIsNoDamage) {
    const testing::TempDir tmp;
    pushCopy(1, "one");
    const RemoteInventory inv = inventory();
    const std::vector<age::Identity> others = {*age::generateIdentity()};
    const auto fetched =
        fetchRemoteArchive(store, inv.inventory.archives[0], inv.objects[0], trust, others, tmp.path());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().kind, ErrorKind::noIdentity);
    EXPECT_TRUE(fetched.error().text.starts_with(archiveName(1) + ": no identity matches: encrypted to age1"))
        << fetched.error().text;
    const StoredRead read = readStoredObject(store, inv.objects[0], trust, others, ReadDepth::plain, nullptr);
    ASSERT_TRUE(read.failure.has_value());
    EXPECT_TRUE(read.problems.empty());
    EXPECT_EQ(archiveName(1) + ": " + read.failure->text, fetched.error().text);
    // Without --deep no key is needed and none is asked for.
    EXPECT_TRUE(verifyRemoteObject(store, inv.inventory.archives[0], inv.objects[0], trust, false, {})
                    .problems.empty());
}

// An inventory that does not ask retention, as a choice reads it: the same rows, none expired and
// no retention problem said, where one with the setting expires the oldest.
TEST_F(Bucket, AnInventoryWithoutRetentionExpiresNothing) {
    for (int day = 1; day <= 4; ++day)
        pushCopy(day, "copy " + std::to_string(day));
    const Instant later = *parseRfc3339("2027-06-01T00:00:00Z");
    const auto asked = readRemoteInventory(store, "cp", trust, later, Result<int>(14), 2);
    ASSERT_TRUE(asked.has_value()) << asked.error().text;
    EXPECT_EQ(std::ranges::count(asked->inventory.archives, true, &ArchiveRow::expired), 2);
    const auto unasked = readRemoteInventory(store, "cp", trust);
    ASSERT_TRUE(unasked.has_value()) << unasked.error().text;
    ASSERT_EQ(unasked->inventory.archives.size(), 4U);
    EXPECT_EQ(std::ranges::count(unasked->inventory.archives, true, &ArchiveRow::expired), 0);
    EXPECT_FALSE(unasked->inventory.retentionDays.has_value());
    EXPECT_TRUE(unasked->inventory.retentionProblem.empty());
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(unasked->inventory.archives[i].name, asked->inventory.archives[i].name);
        EXPECT_EQ(unasked->inventory.archives[i].state, ArchiveState::ok);
    }
}

// The newest archive that passes: damage proved is passed over with its reason; a key that does
// not fit, or a store that fails, ends the choice.
TEST_F(Bucket, TheChoicePassesOverProvedDamageOnly) {
    const testing::TempDir tmp;
    pushCopy(1, "oldest");
    pushCopy(2, "middle");
    const RemoteManifest newest = pushCopy(3, "newest");
    flipByte("cp/" + newest.object, 40);
    // Said in the words the directory uses for its own manifests.
    pushCopy(4, "newer still");
    ASSERT_TRUE(store.put("cp/" + archiveName(4) + ".json", "{not json", {}));
    std::vector<std::string> passed;
    const auto choose = [&](std::vector<age::Identity> identities) {
        passed.clear();
        RemoteSettings settings;
        settings.bucket = "memory";
        settings.prefix = "cp";
        settings.region = "us-east-1";
        auto bucket = std::make_shared<BucketArchives>(
            store, settings, trust,
            FetchSettings{.identities = std::move(identities), .tempDir = tmp.path()});
        const ArchiveSource source =
            sourceFrom(bucket, std::nullopt, [&](const std::string& line) { passed.push_back(line); });
        EXPECT_EQ(source.origin, ArchiveOrigin::remote);
        std::string chosen;
        return source.take(chosen);
    };
    const auto taken = choose({identity});
    ASSERT_TRUE(taken.has_value()) << taken.error().text;
    EXPECT_EQ(taken->name, archiveName(2));
    EXPECT_EQ(taken->location, "s3://memory/cp/" + archiveName(2) + ".age");
    ASSERT_EQ(passed.size(), 2U);
    EXPECT_EQ(passed[0], "passing over " + archiveName(4) + ": manifest does not decode");
    EXPECT_TRUE(passed[1].starts_with("passing over " + archiveName(3) + ": object sha256 mismatch: "))
        << passed[1];

    const auto noKey = choose({*age::generateIdentity()});
    ASSERT_FALSE(noKey.has_value());
    EXPECT_EQ(noKey.error().kind, ErrorKind::noIdentity);
    EXPECT_TRUE(noKey.error().text.starts_with(archiveName(2) + ": no identity matches"))
        << noKey.error().text;

    store.fault = [](std::string_view request, const std::string& key) -> std::optional<Error> {
        if (request == "GET" && key.ends_with(".age"))
            return Error{"GET " + key + ": 500 InternalError", {}, 0, {}};
        return std::nullopt;
    };
    const auto storeFails = choose({identity});
    ASSERT_FALSE(storeFails.has_value());
    EXPECT_EQ(storeFails.error().text, "GET cp/" + archiveName(3) + ".age: 500 InternalError");
    EXPECT_EQ(passed.size(), 1U);  // the manifest that does not decode, before the failing GET
}

// check and metrics over the bucket: the same judgement as over the directory, the newest ok
// archive read back, and an empty prefix told where the archives are.
TEST_F(Bucket, CheckAndMetricsJudgeTheBucketAsTheDirectory) {
    RemoteSettings settings;
    settings.bucket = "memory";
    settings.prefix = "cp";
    settings.region = "us-east-1";
    pushCopy(1, "older");
    const RemoteManifest newest = pushCopy(2, "newest");
    BucketArchives bucket(store, settings, trust);
    CheckOptions options;
    options.verifyNewest = true;
    const Instant now = *parseRfc3339("2026-12-12T08:00:00Z");  // an hour after the newest
    const auto fine = checkBackups(bucket, now, Result<int>(14), options);
    ASSERT_TRUE(fine.has_value()) << fine.error().text;
    EXPECT_EQ(fine->status, PluginStatus::ok) << joined(fine->problems, "; ");
    EXPECT_EQ(fine->okArchives, 2U);
    EXPECT_EQ(collectMetrics(bucket, now, Result<int>(14), true)->newestVerified, std::optional<bool>(true));

    flipByte("cp/" + newest.object, 10);
    const auto damaged = checkBackups(bucket, now, Result<int>(14), options);
    ASSERT_TRUE(damaged.has_value()) << damaged.error().text;
    EXPECT_EQ(damaged->status, PluginStatus::critical);
    ASSERT_FALSE(damaged->problems.empty());
    EXPECT_TRUE(
        damaged->problems[0].starts_with(archiveName(2) + " fails verification: object sha256 mismatch: "))
        << damaged->problems[0];
    EXPECT_EQ(collectMetrics(bucket, now, Result<int>(14), true)->newestVerified, std::optional<bool>(false));

    settings.prefix = "elsewhere";
    BucketArchives empty(store, settings, trust);
    const auto nothing = checkBackups(empty, now, Result<int>(14), options);
    ASSERT_TRUE(nothing.has_value()) << nothing.error().text;
    EXPECT_EQ(nothing->problems.back(),
              "s3://memory/elsewhere holds no archive; the bucket holds archives under s3://memory/cp (2 "
              "archives): VELKARO_REMOTE names the prefix");

    store.fault = [](std::string_view request, const std::string&) -> std::optional<Error> {
        if (request == "LIST")
            return Error{"GET s3://memory (list objects): 403 SignatureDoesNotMatch: no", {}, 0, {}};
        return std::nullopt;
    };
    const auto refused = checkBackups(bucket, now, Result<int>(14), options);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text.ends_with("; check AWS_SECRET_ACCESS_KEY and AWS_REGION (us-east-1)"))
        << refused.error().text;
}

}  // namespace
}  // namespace velkaro
