// Where the remote object store is and how to sign for it, read from the environment:
//   VELKARO_REMOTE         s3://BUCKET or s3://BUCKET/PREFIX (required)
//   AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (required), AWS_SESSION_TOKEN (optional)
//   AWS_REGION             default us-east-1
//   AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL   http(s)://host[:port]; the first one set wins
//   AWS_CA_BUNDLE          the CA file that HTTPS answers are verified against
// Unset and empty are the same. Error texts name the variable and quote no secret.
#pragma once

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

// The settings above from `lookup`, validated. Errors are one line, e.g. "VELKARO_REMOTE is not
// set", "VELKARO_REMOTE: bucket name must be 3 to 63 characters: ab".
Result<RemoteSettings> parseRemoteSettings(const EnvLookup& lookup);

// The same, from this process's environment.
Result<RemoteSettings> remoteSettingsFromEnvironment();

// The key of `name` below the settings' prefix: "prefix/name", or `name` without a prefix.
std::string remoteKey(const RemoteSettings& settings, std::string_view name);

}  // namespace velkaro
