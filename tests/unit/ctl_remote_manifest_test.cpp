#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ctl/remote_store.h"
#include "sys/ed25519.h"

namespace velkaro {
namespace {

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
