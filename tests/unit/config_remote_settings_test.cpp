#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "config/remote_settings.h"

namespace velkaro {
namespace {

using Env = std::map<std::string, std::string>;

Result<RemoteSettings> parse(const Env& env) {
    return parseRemoteSettings([&env](const char* name) {
        const auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
    });
}

Env withRemote(const std::string& remote) {
    return {
        {"VELKARO_REMOTE", remote}, {"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "s3cr:t/+="}};
}

TEST(RemoteSettings, BucketAndPrefix) {
    const struct {
        const char* remote;
        const char* bucket;
        const char* prefix;
    } cases[] = {
        {"s3://backups", "backups", ""},
        {"s3://backups/", "backups", ""},
        {"s3://my.backups-01/control-plane", "my.backups-01", "control-plane"},
        {"s3://abc/a/b/c/", "abc", "a/b/c"},
        {"s3://abc//a/b//", "abc", "a/b"},
        {"s3://abc/with space/\xc3\xa7", "abc", "with space/\xc3\xa7"},
        {"s3://123/x", "123", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        const auto s = parse(withRemote(c.remote));
        ASSERT_TRUE(s.has_value()) << s.error().text;
        EXPECT_EQ(s->bucket, c.bucket);
        EXPECT_EQ(s->prefix, c.prefix);
        EXPECT_EQ(remoteKey(*s, "x.json"),
                  std::string(c.prefix).empty() ? "x.json" : std::string(c.prefix) + "/x.json");
    }
}

TEST(RemoteSettings, RefusedRemotes) {
    const struct {
        const char* remote;
        const char* error;
    } cases[] = {
        {"", "VELKARO_REMOTE is not set"},
        {"backups", "VELKARO_REMOTE must be s3://BUCKET[/PREFIX]: backups"},
        {"S3://backups", "VELKARO_REMOTE must be s3://BUCKET[/PREFIX]: S3://backups"},
        {"https://backups", "VELKARO_REMOTE must be s3://BUCKET[/PREFIX]: https://backups"},
        {"s3://", "VELKARO_REMOTE: bucket name must be 3 to 63 characters: "},
        {"s3://ab", "VELKARO_REMOTE: bucket name must be 3 to 63 characters: ab"},
        {"s3://a234567890123456789012345678901234567890123456789012345678901234",
         "VELKARO_REMOTE: bucket name must be 3 to 63 characters: "
         "a234567890123456789012345678901234567890123456789012345678901234"},
        {"s3://Backups", "VELKARO_REMOTE: bucket name may hold only a-z, 0-9, '.' and '-': Backups"},
        {"s3://back_ups", "VELKARO_REMOTE: bucket name may hold only a-z, 0-9, '.' and '-': back_ups"},
        {"s3://-backups", "VELKARO_REMOTE: bucket name must begin and end with a letter or digit: -backups"},
        {"s3://backups.", "VELKARO_REMOTE: bucket name must begin and end with a letter or digit: backups."},
        {"s3://back..ups", "VELKARO_REMOTE: bucket name must not hold '..', '.-' or '-.': back..ups"},
        {"s3://back.-ups", "VELKARO_REMOTE: bucket name must not hold '..', '.-' or '-.': back.-ups"},
        {"s3://192.168.1.10", "VELKARO_REMOTE: bucket name must not be an IP address: 192.168.1.10"},
        {"s3://xn--backups", "VELKARO_REMOTE: bucket name uses a reserved prefix or suffix: xn--backups"},
        {"s3://backups-s3alias",
         "VELKARO_REMOTE: bucket name uses a reserved prefix or suffix: backups-s3alias"},
        {"s3://backups/a//b", "VELKARO_REMOTE: prefix holds an empty segment: a//b"},
        {"s3://backups/a/../b", "VELKARO_REMOTE: prefix holds a '.' or '..' segment: a/../b"},
        {"s3://backups/./b", "VELKARO_REMOTE: prefix holds a '.' or '..' segment: ./b"},
        {"s3://backups/a\nb", "VELKARO_REMOTE: prefix holds a control character"},
        {"s3://backups/a\xff", "VELKARO_REMOTE: prefix is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        const auto s = parse(withRemote(c.remote));
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().text, c.error);
    }
}

TEST(RemoteSettings, KeysRegionEndpointAndCa) {
    Env env = withRemote("s3://backups/p");
    auto s = parse(env);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->accessKeyId, "AKID");
    EXPECT_EQ(s->secretAccessKey, "s3cr:t/+=");
    EXPECT_EQ(s->sessionToken, "");
    EXPECT_EQ(s->region, "us-east-1");
    EXPECT_EQ(s->endpoint, "");
    EXPECT_EQ(s->caBundle, "");

    env["AWS_SESSION_TOKEN"] = "tok";
    env["AWS_REGION"] = "eu-central-1";
    env["AWS_ENDPOINT_URL"] = "https://generic.example:9000/";
    env["AWS_CA_BUNDLE"] = "/etc/ca.pem";
    s = parse(env);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    EXPECT_EQ(s->sessionToken, "tok");
    EXPECT_EQ(s->region, "eu-central-1");
    EXPECT_EQ(s->endpoint, "https://generic.example:9000");
    EXPECT_EQ(s->caBundle, "/etc/ca.pem");

    // The service's own endpoint wins over the general one.
    env["AWS_ENDPOINT_URL_S3"] = "http://127.0.0.1:7480";
    env["VELKARO_REMOTE_ALLOW_HTTP"] = "1";
    s = parse(env);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->endpoint, "http://127.0.0.1:7480");
}

TEST(RemoteSettings, PlainHttpOnlyWhenAllowed) {
    const struct {
        const char* endpoint;
        const char* allow;
        bool taken;
    } cases[] = {
        {"http://127.0.0.1:7480", "", false},  {"http://127.0.0.1:7480", "yes", false},
        {"http://127.0.0.1:7480", "0", false}, {"http://127.0.0.1:7480", "1", true},
        {"https://s3.example", "", true},      {"HTTP://host", "1", false},  // not a scheme we take
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint) + " allow=" + c.allow);
        Env env = withRemote("s3://backups");
        env["AWS_ENDPOINT_URL"] = c.endpoint;
        env["AWS_SESSION_TOKEN"] = "tok";
        env["VELKARO_REMOTE_ALLOW_HTTP"] = c.allow;
        const auto s = parse(env);
        EXPECT_EQ(s.has_value(), c.taken);
        if (!s && std::string_view(c.endpoint).starts_with("http://")) {
            EXPECT_EQ(
                s.error().text,
                "AWS_ENDPOINT_URL is plain http://, which carries the session token and the data in clear: "
                "use https://, or set VELKARO_REMOTE_ALLOW_HTTP=1 for a gateway on loopback: " +
                    std::string(c.endpoint));
        }
    }
}

TEST(RemoteSettings, RefusedKeysRegionsAndEndpoints) {
    const struct {
        const char* name;
        const char* value;
        const char* error;
    } cases[] = {
        {"AWS_ACCESS_KEY_ID", "", "AWS_ACCESS_KEY_ID is not set"},
        {"AWS_SECRET_ACCESS_KEY", "", "AWS_SECRET_ACCESS_KEY is not set"},
        {"AWS_SESSION_TOKEN", "tok\r\nX-Evil: 1",
         "AWS_ACCESS_KEY_ID or AWS_SESSION_TOKEN holds a control character"},
        {"AWS_REGION", "EU-West-1", "AWS_REGION may hold only a-z, 0-9 and '-': EU-West-1"},
        {"AWS_REGION", "us-east-1.evil.example/",
         "AWS_REGION may hold only a-z, 0-9 and '-': us-east-1.evil.example/"},
        {"AWS_ENDPOINT_URL", "127.0.0.1:9000", "AWS_ENDPOINT_URL must begin with http:// or https://"},
        {"AWS_ENDPOINT_URL", "ftp://host", "AWS_ENDPOINT_URL must begin with http:// or https://"},
        {"AWS_ENDPOINT_URL", "http://", "AWS_ENDPOINT_URL names no host"},
        {"AWS_ENDPOINT_URL", "https:///", "AWS_ENDPOINT_URL names no host"},
        {"AWS_ENDPOINT_URL", "http://:9000", "AWS_ENDPOINT_URL names no host"},
        {"AWS_ENDPOINT_URL_S3", "http://user:pw@host",
         "AWS_ENDPOINT_URL_S3 must be scheme://host[:port] without path, user or query: http://user:pw@host"},
        {"AWS_ENDPOINT_URL_S3", "http://host/path",
         "AWS_ENDPOINT_URL_S3 must be scheme://host[:port] without path, user or query: http://host/path"},
        {"AWS_ENDPOINT_URL_S3", "http://host?x=1",
         "AWS_ENDPOINT_URL_S3 must be scheme://host[:port] without path, user or query: http://host?x=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        Env env = withRemote("s3://backups");
        env[c.name] = c.value;
        const auto s = parse(env);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().text, c.error);
        EXPECT_EQ(s.error().text.find("s3cr:t"), std::string::npos);
    }
}

TEST(RemoteSettings, LockSetting) {
    const struct {
        const char* value;
        std::optional<RemoteLock> lock;  // nullopt: refused
    } cases[] = {
        {"", RemoteLock::none},
        {"governance", RemoteLock::governance},
        {"compliance", RemoteLock::compliance},
        {"GOVERNANCE", std::nullopt},
        {"none", std::nullopt},
        {"compliance ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Env env = {{"VELKARO_REMOTE_LOCK", c.value}};
        const auto copy = parseRemoteCopySettings([&env](const char* name) {
            const auto it = env.find(name);
            return it == env.end() ? std::string() : it->second;
        });
        if (!c.lock) {
            ASSERT_FALSE(copy.has_value());
            EXPECT_EQ(copy.error().text,
                      std::string("VELKARO_REMOTE_LOCK must be unset, governance or compliance: ") + c.value);
            continue;
        }
        ASSERT_TRUE(copy.has_value()) << copy.error().text;
        EXPECT_EQ(copy->lock, *c.lock);
    }
}

// The secret key from a file, as systemd's LoadCredential= hands it over; the variable wins.
TEST(RemoteSettings, SecretKeyFromAFile) {
    const std::string dir = ::testing::TempDir();
    const struct {
        const char* name;
        const char* content;
        const char* secret;  // "" = refused with `error`
        const char* error;
    } cases[] = {
        {"plain", "s3cr:t", "s3cr:t", ""},
        {"newline", "s3cr:t\n", "s3cr:t", ""},
        {"crlf", "s3cr:t\r\n", "s3cr:t", ""},
        {"empty", "\n", "", " is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/velkaro-secret-" + c.name;
        std::ofstream(path, std::ios::binary) << c.content;
        Env env = withRemote("s3://backups");
        env.erase("AWS_SECRET_ACCESS_KEY");
        env["AWS_SECRET_ACCESS_KEY_FILE"] = path;
        const auto s = parse(env);
        (void)std::remove(path.c_str());
        if (*c.secret == '\0') {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error().text, "AWS_SECRET_ACCESS_KEY_FILE: " + path + c.error);
            continue;
        }
        ASSERT_TRUE(s.has_value()) << s.error().text;
        EXPECT_EQ(s->secretAccessKey, c.secret);
    }
    Env both = withRemote("s3://backups");
    both["AWS_SECRET_ACCESS_KEY_FILE"] = dir + "/velkaro-no-such-file";
    const auto s = parse(both);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    EXPECT_EQ(s->secretAccessKey, "s3cr:t/+=");
    both.erase("AWS_SECRET_ACCESS_KEY");
    const auto missing = parse(both);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().text.starts_with("AWS_SECRET_ACCESS_KEY_FILE: open " + dir +
                                                 "/velkaro-no-such-file: "))
        << missing.error().text;
}

}  // namespace
}  // namespace velkaro

namespace velkaro {
namespace {

TEST(RemoteSettings, RetentionDaysAndTiers) {
    const auto parse = [](const Env& env) {
        return parseRemoteRetention([&env](const char* name) {
            const auto it = env.find(name);
            return it == env.end() ? std::string() : it->second;
        });
    };
    const struct {
        Env env;
        std::optional<RetentionRule> expected;
        const char* error;
    } cases[] = {
        {{}, RetentionRule(14), ""},
        {{{"VELKARO_BACKUP_RETENTION_DAYS", "30"}}, RetentionRule(30), ""},
        {{{"VELKARO_BACKUP_RETENTION_DAYS", "30"}, {"VELKARO_REMOTE_RETENTION_DAYS", "+7"}},
         RetentionRule(7),
         ""},
        {{{"VELKARO_REMOTE_KEEP_DAILY", "7"},
          {"VELKARO_REMOTE_KEEP_WEEKLY", "4"},
          {"VELKARO_REMOTE_KEEP_MONTHLY", "12"},
          {"VELKARO_REMOTE_KEEP_YEARLY", "1000"}},
         RetentionRule(14, {7, 4, 12, 1000}),
         ""},
        {{{"VELKARO_REMOTE_KEEP_MONTHLY", "0"}, {"VELKARO_REMOTE_KEEP_YEARLY", "-0"}}, RetentionRule(14), ""},
        {{{"VELKARO_REMOTE_KEEP_WEEKLY", "1001"}},
         std::nullopt,
         "VELKARO_REMOTE_KEEP_WEEKLY: copies to keep must be 0..1000"},
        {{{"VELKARO_REMOTE_KEEP_DAILY", "-1"}},
         std::nullopt,
         "VELKARO_REMOTE_KEEP_DAILY: copies to keep must be 0..1000"},
        {{{"VELKARO_REMOTE_KEEP_YEARLY", "5y"}},
         std::nullopt,
         "VELKARO_REMOTE_KEEP_YEARLY: copies to keep must be 0..1000"},
        {{{"VELKARO_REMOTE_KEEP_MONTHLY", " 3"}},
         std::nullopt,
         "VELKARO_REMOTE_KEEP_MONTHLY: copies to keep must be 0..1000"},
        {{{"VELKARO_REMOTE_KEEP_DAILY", "+"}},
         std::nullopt,
         "VELKARO_REMOTE_KEEP_DAILY: copies to keep must be 0..1000"},
        {{{"VELKARO_REMOTE_KEEP_DAILY", "99999999999999999999"}},
         std::nullopt,
         "VELKARO_REMOTE_KEEP_DAILY: copies to keep must be 0..1000"},
        // The days are judged first, as the store's rule reads them.
        {{{"VELKARO_REMOTE_RETENTION_DAYS", "0"}, {"VELKARO_REMOTE_KEEP_DAILY", "x"}},
         std::nullopt,
         "VELKARO_REMOTE_RETENTION_DAYS: backup retention must be 1..365 days"},
        {{{"VELKARO_BACKUP_RETENTION_DAYS", "400"}}, std::nullopt, "backup retention must be 1..365 days"},
    };
    for (const auto& c : cases) {
        const Result<RetentionRule> got = parse(c.env);
        const std::string what =
            c.env.empty() ? "(none set)" : c.env.begin()->first + "=" + c.env.begin()->second;
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << what;
        if (!got) {
            EXPECT_EQ(got.error().text, c.error) << what;
            continue;
        }
        EXPECT_EQ(got->days, c.expected->days) << what;
        EXPECT_EQ(got->keep, c.expected->keep) << what;
        EXPECT_EQ(got->tiered(), c.expected->tiered()) << what;
    }
}

}  // namespace
}  // namespace velkaro
