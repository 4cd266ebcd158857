// Where the remote object store is and how to sign for it, read from the environment:
//   VELKARO_REMOTE         s3://BUCKET or s3://BUCKET/PREFIX (required)
//   AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (required), AWS_SESSION_TOKEN (optional)
//   AWS_SECRET_ACCESS_KEY_FILE   read for the secret key when AWS_SECRET_ACCESS_KEY is unset
//                                (systemd credentials: "%d/name"); one final line break dropped
//   AWS_REGION             default us-east-1
//   AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL   http(s)://host[:port]; the first one set wins
//   VELKARO_REMOTE_ALLOW_HTTP    exactly 1 lets an endpoint be plain http:// (refused otherwise)
//   AWS_CA_BUNDLE          the CA file that HTTPS answers are verified against
// Unset and empty are the same. Error texts name the variable and quote no secret.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace velkaro {

struct RemoteSettings {
    std::string bucket;
    std::string prefix;  // "" or "a/b": no leading, trailing or doubled slash
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;  // "" when none
    std::string region;
    std::string endpoint;  // "" for the provider's own virtual-hosted names; else scheme://host[:port]
    std::string caBundle;  // "" for the system's CAs
};

// The value of one variable, "" when unset.
using EnvLookup = std::function<std::string(const char* name)>;

// What push does with an archive before it leaves: age encryption unless
// VELKARO_REMOTE_ENCRYPTION is exactly "none".
enum class RemoteEncryption : std::uint8_t { age, none };

// The object lock retention push puts on what it writes: none, or the store's two modes.
enum class RemoteLock : std::uint8_t { none, governance, compliance };

// The settings of push and of reading the store back, beside the store's address:
//   VELKARO_REMOTE_ENCRYPTION        "" (age) or "none"; anything else is refused
//   VELKARO_REMOTE_RECIPIENTS_FILE   age recipients, one per line; required with age
//   VELKARO_REMOTE_IDENTITY_FILE     age identities; needed only to decrypt
//   VELKARO_REMOTE_SIGNING_KEY_FILE  Ed25519 private key (PEM) push signs the store's manifests
//                                    with; required by push, mode 0600
//   VELKARO_REMOTE_VERIFY_KEY_FILE   its public key (PEM), which every reader of the store checks
//                                    the manifests' signatures with
//   VELKARO_REMOTE_LOCK              "" (none), "governance" or "compliance"
//   TMPDIR                           where an archive fetched for a restore is held, in a file
//                                    without a name; default /tmp
struct RemoteCopySettings {
    RemoteEncryption encryption = RemoteEncryption::age;
    std::string recipientsFile;
    std::string identityFile;
    std::string signingKeyFile;
    std::string verifyKeyFile;
    RemoteLock lock = RemoteLock::none;
    std::string tempDir = "/tmp";
};

// Errors: "VELKARO_REMOTE_ENCRYPTION must be age (the default) or none: <value>",
// "VELKARO_REMOTE_LOCK must be unset, governance or compliance: <value>".
Result<RemoteCopySettings> parseRemoteCopySettings(const EnvLookup& lookup);
Result<RemoteCopySettings> remoteCopySettingsFromEnvironment();

// The store's tiers: each keeps the newest copy of its last N periods that hold a copy (UTC days,
// ISO weeks, calendar months, years); archives/bucket/tiers.h decides.
enum class Tier : std::uint8_t { daily, weekly, monthly, yearly };
inline constexpr std::size_t kTiers = 4;

// A store's retention: copies younger than `days`, and per tier (indexed by Tier) the newest copy
// of `keep` periods. From a count of days alone (the directory's rule), every tier keeps none.
struct RetentionRule {
    int days = 0;
    std::array<int, kTiers> keep{};

    // Not explicit: a count of days is the directory's whole rule, and converts as such.
    // NOLINTNEXTLINE(google-explicit-constructor,hicpp-explicit-conversions)
    RetentionRule(int retentionDays = 0, std::array<int, kTiers> tiers = {})
        : days(retentionDays), keep(tiers) {}
    [[nodiscard]] bool tiered() const { return keep != std::array<int, kTiers>{}; }
};

// The store's rule from `lookup`: VELKARO_REMOTE_RETENTION_DAYS (1..365) judged as
// VELKARO_BACKUP_RETENTION_DAYS is, unset that local setting itself; and
// VELKARO_REMOTE_KEEP_DAILY, _WEEKLY, _MONTHLY, _YEARLY: each a count 0..1000 (an optional sign,
// then digits), unset or empty 0. Errors: "VELKARO_REMOTE_RETENTION_DAYS: backup retention must
// be 1..365 days" (the local setting's without the name), or for the first bad count e.g.
// "VELKARO_REMOTE_KEEP_WEEKLY: copies to keep must be 0..1000".
Result<RetentionRule> parseRemoteRetention(const EnvLookup& lookup);
Result<RetentionRule> remoteRetentionSetting();

// The settings above from `lookup`, validated. Errors are one line, e.g. "VELKARO_REMOTE is not
// set", "VELKARO_REMOTE: bucket name must be 3 to 63 characters: ab".
Result<RemoteSettings> parseRemoteSettings(const EnvLookup& lookup);

// The same, from this process's environment.
Result<RemoteSettings> remoteSettingsFromEnvironment();

// The key of `name` below the settings' prefix: "prefix/name", or `name` without a prefix.
std::string remoteKey(const RemoteSettings& settings, std::string_view name);

}  // namespace velkaro
