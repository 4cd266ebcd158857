#include "ctl/remote_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace velkaro
