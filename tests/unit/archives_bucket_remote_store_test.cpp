#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/bucket/remote_store.h"
#include "sys/ed25519.h"

namespace velkaro {
namespace {

TEST(RemoteStore, KeysOutsideThePrefixAreForeign) {
    const struct {
        const char* key;
        const char* base;
        std::optional<std::string_view> below;
    } cases[] = {
        {"cp/cp-1.dump", "cp/", "cp-1.dump"},
        {"cp-1.dump", "", "cp-1.dump"},
        {"c", "cp/", std::nullopt},  // shorter than the prefix: once an exception from substr
        {"", "cp/", std::nullopt},
        {"other/cp-1.dump", "cp/", std::nullopt},
        {"cp", "cp/", std::nullopt},
        {"cp/", "cp/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " under " + c.base);
        EXPECT_EQ(keyBelow(c.key, c.base), c.below);
    }
}

std::string manifestWithObjectBytes(const std::string& objectBytes) {
    return R"({"created_at": "2026-12-15T07:14:56Z", "archive": "cp-1.dump", "bytes": 10, "sha256": ")" +
           std::string(64, 'a') + R"(", "object": "cp-1.dump.age", "object_bytes": )" + objectBytes +
           R"(, "object_sha256": ")" + std::string(64, 'b') + R"(", "encryption": "age"})";
}

TEST(RemoteStore, ObjectBytesOutsideInt64IsNoManifest) {
    const struct {
        const char* objectBytes;
        std::optional<std::int64_t> read;
    } cases[] = {
        {"27927", 27927},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},  // 2^64-1: once shown as -1 bytes
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.objectBytes);
        const std::optional<RemoteManifest> m = decodeRemoteManifest(manifestWithObjectBytes(c.objectBytes));
        ASSERT_EQ(m.has_value(), c.read.has_value());
        if (m) {
            EXPECT_EQ(m->objectBytes, *c.read);
        }
    }
}

RemoteSettings settings(std::string endpoint) {
    RemoteSettings s;
    s.bucket = "ops-backups";
    s.prefix = "cp";
    s.region = "eu-west-1";
    s.endpoint = std::move(endpoint);
    return s;
}

TEST(RemoteStore, RefusalsThatASettingCausesNameIt) {
    const std::string list = "GET s3://ops-backups (list objects): ";
    const std::string gateway = "the endpoint (AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL: https://s3.example)";
    const struct {
        std::string error;
        std::string endpoint;
        std::string hint;  // "" : the error stays as it is
    } cases[] = {
        {list + "404 NoSuchBucket", "https://s3.example",
         "; check the bucket in VELKARO_REMOTE (ops-backups) and " + gateway},
        {list + "404 NoSuchBucket: The specified bucket does not exist", "",
         "; check the bucket in VELKARO_REMOTE (ops-backups) and the endpoint (none set: the provider's own, "
         "https://ops-backups.s3.eu-west-1.amazonaws.com)"},
        {list + "400 AuthorizationHeaderMalformed: the region 'eu-west-1' is wrong; expecting 'us-east-1' "
                "(the bucket's region: us-east-1)",
         "https://s3.example", "; check AWS_REGION (eu-west-1) and " + gateway},
        {list + "301 PermanentRedirect: use the specified endpoint", "https://s3.example",
         "; check AWS_REGION (eu-west-1) and " + gateway},
        {list + "403 InvalidAccessKeyId: no such key", "https://s3.example",
         "; check AWS_ACCESS_KEY_ID and " + gateway},
        {list + "403 SignatureDoesNotMatch", "https://s3.example",
         "; check AWS_SECRET_ACCESS_KEY and AWS_REGION (eu-west-1)"},
        {list + "403 AccessDenied", "https://s3.example", ""},
        {list + "connect to s3.example:443: connection refused", "https://s3.example", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(withSettingHint(Error{c.error, nullptr}, settings(c.endpoint)).text, c.error + c.hint);
    }
}

TEST(RemoteStore, EmptyPrefixNote) {
    const std::string where = "s3://b/lost";
    EXPECT_EQ(emptyPrefixNote(where, {{}, true}, 10),
              "s3://b/lost holds no archive, nor does any other prefix in "
              "the bucket");
    EXPECT_EQ(emptyPrefixNote(where, {{}, false}, 10),
              "s3://b/lost holds no archive, nor does any other prefix in the bucket's first 10000 keys");
    EXPECT_EQ(
        emptyPrefixNote(where, {{{"s3://b", 1}, {"s3://b/cp", 3}}, true}, 10),
        "s3://b/lost holds no archive; the bucket holds archives under s3://b (1 archive), s3://b/cp (3 "
        "archives): VELKARO_REMOTE names the prefix");
    ArchivePrefixes many{{}, false};
    for (int i = 0; i < 12; ++i)
        many.found.push_back({"s3://b/p" + std::to_string(i), 1});
    const std::string note = emptyPrefixNote(where, many, 10);
    EXPECT_NE(note.find("s3://b/p9 (1 archive), and 2 more: "), std::string::npos) << note;
    EXPECT_EQ(note.find("s3://b/p10"), std::string::npos) << note;
}

RemoteManifest sample() {
    return RemoteManifest{.createdAt = "2026-12-15T07:14:56Z",
                          .archive = "cp-20261215T071456Z-3f9c0a7b12d4e856.dump",
                          .bytes = 1234,
                          .sha256 = std::string(64, 'a'),
                          .object = "cp-20261215T071456Z-3f9c0a7b12d4e856.dump.age",
                          .objectBytes = 1500,
                          .objectSha256 = std::string(64, 'b'),
                          .encryption = "age",
                          .recipients = {"age1one", "age1two"},
                          .roles = {},
                          .signature = {}};
}

Ed25519PrivateKey newKey() {
    auto key = generateEd25519Key();
    EXPECT_TRUE(key) << key.error().text;
    return *key;
}

Ed25519PublicKey publicOf(const Ed25519PrivateKey& key) {
    return *publicKeyOf(key);
}

TEST(RemoteManifest, RecipientsAndSignatureRoundTripAndOldManifestsStillDecode) {
    const Ed25519PrivateKey key = newKey();
    const std::string text = *signedRemoteManifest(sample(), key);
    const std::optional<RemoteManifest> back = decodeRemoteManifest(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->recipients, (std::vector<std::string>{"age1one", "age1two"}));
    EXPECT_FALSE(back->signature.empty());
    EXPECT_EQ(encodeRemoteManifest(*back), text);  // what a reader re-encodes is what was signed
    EXPECT_EQ(checkManifestSignature(*back, publicOf(key)), ManifestSignature::valid);

    // A manifest of before: no recipients, no signature, and a member we do not know.
    const std::optional<RemoteManifest> old = decodeRemoteManifest(
        R"({"created_at":"2026-12-15T07:14:56Z","archive":"a","bytes":1,"sha256":"x","object":"a.age",)"
        R"("object_bytes":2,"object_sha256":"y","encryption":"age","later":{"n":[1]}})");
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->recipients.empty());
    EXPECT_EQ(checkManifestSignature(*old, publicOf(key)), ManifestSignature::absent);
    for (const char* member : {R"("recipients":"age1one")", R"("recipients":[1])", R"("signature":7)"}) {
        const std::string bad =
            R"({"created_at":"2026-12-15T07:14:56Z","archive":"a","bytes":1,"sha256":"x",)"
            R"("object":"a.age","object_bytes":2,"object_sha256":"y","encryption":"age",)" +
            std::string(member) + "}";
        EXPECT_FALSE(decodeRemoteManifest(bad)) << member;
    }
}

// The roles file's members round-trip under the signature, and a manifest that claims a roles
// file without saying where it is stored is none.
TEST(RemoteManifest, TheRolesFileIsCoveredBySignature) {
    const Ed25519PrivateKey key = newKey();
    RemoteManifest m = sample();
    m.roles = RemoteManifest::Roles{.bytes = 4125,
                                    .sha256 = std::string(64, 'c'),
                                    .object = m.archive + ".roles.age",
                                    .objectBytes = 4300,
                                    .objectSha256 = std::string(64, 'd')};
    const std::string text = *signedRemoteManifest(m, key);
    const std::optional<RemoteManifest> back = decodeRemoteManifest(text);
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->roles);
    EXPECT_EQ(back->roles->bytes, 4125);
    EXPECT_EQ(back->roles->object, m.archive + ".roles.age");
    EXPECT_EQ(back->roles->objectBytes, 4300);
    EXPECT_EQ(back->roles->objectSha256, std::string(64, 'd'));
    EXPECT_EQ(encodeRemoteManifest(*back), text);
    EXPECT_EQ(checkManifestSignature(*back, publicOf(key)), ManifestSignature::valid);
    RemoteManifest changed = *back;
    changed.roles->objectSha256 = std::string(64, 'e');
    EXPECT_EQ(checkManifestSignature(changed, publicOf(key)), ManifestSignature::bad);

    const std::string head =
        R"({"created_at":"2026-12-15T07:14:56Z","archive":"a","bytes":1,"sha256":"x","object":"a.age",)"
        R"("object_bytes":2,"object_sha256":"y","encryption":"age","roles_bytes":3,"roles_sha256":"z")";
    EXPECT_FALSE(decodeRemoteManifest(head + "}"));
    EXPECT_FALSE(decodeRemoteManifest(head + R"(,"roles_object":"a.roles.age","roles_object_bytes":-1,)"
                                             R"("roles_object_sha256":"w"})"));
    EXPECT_TRUE(decodeRemoteManifest(head + R"(,"roles_object":"a.roles.age","roles_object_bytes":4,)"
                                            R"("roles_object_sha256":"w"})"));
}

TEST(RemoteManifest, ASignatureCoversEveryMemberAndOnlyItsKey) {
    const Ed25519PrivateKey key = newKey();
    const RemoteManifest good = *decodeRemoteManifest(*signedRemoteManifest(sample(), key));
    const struct {
        const char* what;
        std::function<void(RemoteManifest&)> change;
    } tampered[] = {
        {"created_at", [](RemoteManifest& m) { m.createdAt = "2099-12-31T23:59:59Z"; }},
        {"archive", [](RemoteManifest& m) { m.archive += "x"; }},
        {"bytes", [](RemoteManifest& m) { ++m.bytes; }},
        {"sha256", [](RemoteManifest& m) { m.sha256[0] = 'c'; }},
        {"object", [](RemoteManifest& m) { m.object = m.archive; }},
        {"object_bytes", [](RemoteManifest& m) { --m.objectBytes; }},
        {"object_sha256", [](RemoteManifest& m) { m.objectSha256[63] = 'c'; }},
        {"encryption", [](RemoteManifest& m) { m.encryption = "none"; }},
        {"recipients", [](RemoteManifest& m) { m.recipients.pop_back(); }},
        {"signature, one bit", [](RemoteManifest& m) { m.signature[3] = m.signature[3] == 'A' ? 'B' : 'A'; }},
        {"signature, not base64", [](RemoteManifest& m) { m.signature = "***"; }},
        {"signature, cut", [](RemoteManifest& m) { m.signature.resize(40); }},
    };
    for (const auto& t : tampered) {
        RemoteManifest m = good;
        t.change(m);
        EXPECT_EQ(checkManifestSignature(m, publicOf(key)), ManifestSignature::bad) << t.what;
    }
    EXPECT_EQ(checkManifestSignature(good, publicOf(newKey())), ManifestSignature::bad) << "another key";
}

TEST(Ed25519Keys, PemRoundTripAndRefusals) {
    const Ed25519PrivateKey key = newKey();
    const std::string privatePem = *privateKeyPem(key);
    const std::string publicPem = *publicKeyPem(publicOf(key));
    EXPECT_TRUE(privatePem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(publicPem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    const Ed25519PrivateKey again = *parseEd25519PrivateKey(privatePem);
    const Ed25519Signature signature = *signEd25519(again, "message");
    EXPECT_TRUE(verifyEd25519(*parseEd25519PublicKey(publicPem), "message", signature));
    EXPECT_FALSE(verifyEd25519(*parseEd25519PublicKey(publicPem), "messagE", signature));

    EXPECT_EQ(parseEd25519PrivateKey(publicPem).error().text, "not an Ed25519 private key (PEM PRIVATE KEY)");
    EXPECT_EQ(parseEd25519PublicKey(privatePem).error().text, "not an Ed25519 public key (PEM PUBLIC KEY)");
    EXPECT_FALSE(parseEd25519PrivateKey("AGE-SECRET-KEY-1QQQ"));
    // An X25519 key (what an age identity is) is not a signing key, and no secret is quoted.
    constexpr const char* kX25519 =
        "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VuBCIEIHBgJSkzrG56SpsOsmMsWgQKhyV624aaPszD0WtyTyZH\n"
        "-----END PRIVATE KEY-----\n";
    const auto refused = parseEd25519PrivateKey(kX25519);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text.find("MC4C"), std::string::npos);
}

}  // namespace
}  // namespace velkaro
