/*
 * Turns environment variables into checked settings for an S3 remote: where it is, how copies are
 * encrypted and locked, and how long they are kept. The parse functions read through a lookup
 * function, and the variants without arguments bind it to the process environment. An empty value
 * counts as unset throughout. The first value that fails its check ends the parse with an error
 * that tells what was wrong, so a caller gets either complete settings or none. remoteKey later
 * builds object names on the prefix that was normalised here.
 */
#include "config/remote_settings.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "config/settings.h"
#include "sys/fs.h"
#include "sys/text.h"

namespace velkaro {
namespace {

constexpr std::string_view kScheme = "s3://";

bool isLowerOrDigit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || isAsciiDigit(c);
}

bool looksLikeIpv4(std::string_view name) {
    int dots = 0;
    for (const char c : name) {
        if (c == '.')
            ++dots;
        else if (!isAsciiDigit(static_cast<unsigned char>(c)))
            return false;
    }
    return dots == 3;
}

// The provider's bucket naming rules, which also keep the name safe as a host name label.
Result<void> checkBucket(std::string_view bucket) {
    const std::string quoted = ": " + std::string(bucket);
    // Comes first because front() and back() below need a name that is not empty.
    if (bucket.size() < 3 || bucket.size() > 63)
        return fail("VELKARO_REMOTE: bucket name must be 3 to 63 characters" + quoted);
    for (const char c : bucket) {
        if (!isLowerOrDigit(static_cast<unsigned char>(c)) && c != '.' && c != '-')
            return fail("VELKARO_REMOTE: bucket name may hold only a-z, 0-9, '.' and '-'" + quoted);
    }
    if (!isLowerOrDigit(static_cast<unsigned char>(bucket.front())) ||
        !isLowerOrDigit(static_cast<unsigned char>(bucket.back())))
        return fail("VELKARO_REMOTE: bucket name must begin and end with a letter or digit" + quoted);
    // Each dot-separated label must be non-empty and neither begin nor end with "-", so "a.-b"
    // fails while "a--b" passes.
    if (bucket.find("..") != std::string_view::npos || bucket.find(".-") != std::string_view::npos ||
        bucket.find("-.") != std::string_view::npos)
        return fail("VELKARO_REMOTE: bucket name must not hold '..', '.-' or '-.'" + quoted);
    if (looksLikeIpv4(bucket)) return fail("VELKARO_REMOTE: bucket name must not be an IP address" + quoted);
    if (bucket.starts_with("xn--") || bucket.starts_with("sthree-") || bucket.ends_with("-s3alias") ||
        bucket.ends_with("--ol-s3"))
        return fail("VELKARO_REMOTE: bucket name uses a reserved prefix or suffix" + quoted);
    return {};
}

// Outer slashes go; what is left must be UTF-8 path segments without control characters, and
// without "." or ".." (HTTP clients and servers would collapse them).
Result<std::string> normalisePrefix(std::string_view prefix) {
    // "/db/prod//" becomes "db/prod". A prefix of slashes alone becomes empty, which passes both
    // loops and means no prefix.
    while (prefix.starts_with('/'))
        prefix.remove_prefix(1);
    while (prefix.ends_with('/'))
        prefix.remove_suffix(1);
    const std::string quoted = ": " + std::string(prefix);
    if (prefix.size() > 512) return fail("VELKARO_REMOTE: prefix longer than 512 bytes");
    // The errors in this loop leave the prefix out of the message; the ones that quote it come
    // later, once it is known to be valid UTF-8 without control characters. The limit of 512 above
    // counts bytes, not characters.
    for (std::string_view rest = prefix; !rest.empty();) {
        const Utf8Char c = decodeUtf8(rest);
        if (c.size == 0) return fail("VELKARO_REMOTE: prefix is not valid UTF-8");
        if (c.codePoint < 0x20 || c.codePoint == 0x7f)
            return fail("VELKARO_REMOTE: prefix holds a control character");
        rest.remove_prefix(c.size);
    }
    for (std::string_view rest = prefix; !rest.empty();) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        // With the outer slashes gone, an empty segment can only come from a doubled slash inside,
        // as in "a//b".
        if (segment.empty()) return fail("VELKARO_REMOTE: prefix holds an empty segment" + quoted);
        if (segment == "." || segment == "..")
            return fail("VELKARO_REMOTE: prefix holds a '.' or '..' segment" + quoted);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::string(prefix);
}

Result<void> checkRegion(std::string_view region) {
    if (region.empty() || region.size() > 32) return fail("AWS_REGION must be 1 to 32 characters");
    for (const char c : region) {
        if (!isLowerOrDigit(static_cast<unsigned char>(c)) && c != '-')
            return fail("AWS_REGION may hold only a-z, 0-9 and '-': " + std::string(region));
    }
    return {};
}

// scheme://host[:port] and an optional final slash; nothing else, so that no path, user
// information or query can change what gets signed.
Result<std::string> normaliseEndpoint(const char* name, std::string endpoint) {
    std::string_view scheme;
    if (endpoint.starts_with("https://"))
        scheme = "https://";
    else if (endpoint.starts_with("http://"))
        scheme = "http://";
    if (scheme.empty()) return fail(std::string(name) + " must begin with http:// or https://");
    if (endpoint.size() > scheme.size() && endpoint.ends_with('/')) endpoint.pop_back();
    const std::string_view authority = std::string_view(endpoint).substr(scheme.size());
    // A leading ":" is a port without a host.
    if (authority.empty() || authority.starts_with(':')) return fail(std::string(name) + " names no host");
    for (const char c : authority) {
        const auto u = static_cast<unsigned char>(c);
        if (!isAsciiLetter(u) && !isAsciiDigit(u) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
            return fail(std::string(name) +
                        " must be scheme://host[:port] without path, user or query: " + endpoint);
    }
    return endpoint;
}

}  // namespace

Result<RemoteSettings> parseRemoteSettings(const EnvLookup& lookup) {
    RemoteSettings s;
    const std::string remote = lookup("VELKARO_REMOTE");
    if (remote.empty()) return fail("VELKARO_REMOTE is not set");
    if (!remote.starts_with(kScheme)) return fail("VELKARO_REMOTE must be s3://BUCKET[/PREFIX]: " + remote);
    // A view into `remote`, which therefore has to stay alive and unchanged until bucket and
    // prefix are copied.
    const std::string_view rest = std::string_view(remote).substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    s.bucket = std::string(rest.substr(0, slash));
    VELKARO_TRY(checkBucket(s.bucket));
    if (slash != std::string_view::npos) s.prefix = VELKARO_TRY(normalisePrefix(rest.substr(slash + 1)));

    s.accessKeyId = lookup("AWS_ACCESS_KEY_ID");
    if (s.accessKeyId.empty()) return fail("AWS_ACCESS_KEY_ID is not set");
    s.secretAccessKey = lookup("AWS_SECRET_ACCESS_KEY");
    // The key given directly wins, and the file is then not even opened.
    if (const std::string file = lookup("AWS_SECRET_ACCESS_KEY_FILE");
        s.secretAccessKey.empty() && !file.empty()) {
        auto text = readWholeFile(file);
        if (!text) return std::unexpected(wrap("AWS_SECRET_ACCESS_KEY_FILE", std::move(text).error()));
        s.secretAccessKey = std::move(*text);
        // Takes off one line end at most, "\n" before "\r" so that "\r\n" goes as a whole. Other
        // white space stays part of the key.
        if (s.secretAccessKey.ends_with('\n')) s.secretAccessKey.pop_back();
        if (s.secretAccessKey.ends_with('\r')) s.secretAccessKey.pop_back();
        if (s.secretAccessKey.empty()) return fail("AWS_SECRET_ACCESS_KEY_FILE: " + file + " is empty");
    }
    if (s.secretAccessKey.empty()) return fail("AWS_SECRET_ACCESS_KEY is not set");
    s.sessionToken = lookup("AWS_SESSION_TOKEN");
    // Both go into request headers; a line break there would smuggle a header in.
    for (const char c : s.accessKeyId + s.sessionToken) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return fail("AWS_ACCESS_KEY_ID or AWS_SESSION_TOKEN holds a control character");
    }

    s.region = lookup("AWS_REGION");
    if (s.region.empty()) s.region = "us-east-1";
    VELKARO_TRY(checkRegion(s.region));

    // The S3 variable goes before the general one. endpointName follows the choice, so that a
    // later error names the variable that was really used.
    const char* endpointName = "AWS_ENDPOINT_URL_S3";
    std::string endpoint = lookup(endpointName);
    if (endpoint.empty()) {
        endpointName = "AWS_ENDPOINT_URL";
        endpoint = lookup(endpointName);
    }
    if (!endpoint.empty()) s.endpoint = VELKARO_TRY(normaliseEndpoint(endpointName, std::move(endpoint)));
    // Plain HTTP carries the session token and every object's bytes in clear: only when asked.
    if (s.endpoint.starts_with("http://") && lookup("VELKARO_REMOTE_ALLOW_HTTP") != "1")
        return fail(std::string(endpointName) +
                    " is plain http://, which carries the session token and the data in clear: use https://, "
                    "or set VELKARO_REMOTE_ALLOW_HTTP=1 for a gateway on loopback: " +
                    s.endpoint);
    s.caBundle = lookup("AWS_CA_BUNDLE");
    return s;
}

Result<RemoteSettings> remoteSettingsFromEnvironment() {
    return parseRemoteSettings([](const char* name) {
        // getenv gives a null pointer for an unset name, and a std::string must not be built from
        // one.
        const char* value = std::getenv(name);
        return std::string(value == nullptr ? "" : value);
    });
}

namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return {value == nullptr ? "" : value};
}

}  // namespace

// Choices are matched exactly, and an unknown word is an error instead of falling back to the
// default: "AGE" or "None" is refused, so a typing slip cannot quietly change how copies are
// protected. The key file names are only recorded here; nothing is opened.
Result<RemoteCopySettings> parseRemoteCopySettings(const EnvLookup& lookup) {
    RemoteCopySettings s;
    const std::string encryption = lookup("VELKARO_REMOTE_ENCRYPTION");
    if (encryption == "none") {
        s.encryption = RemoteEncryption::none;
    } else if (!encryption.empty() && encryption != "age") {
        return fail("VELKARO_REMOTE_ENCRYPTION must be age (the default) or none: " + encryption);
    }
    s.recipientsFile = lookup("VELKARO_REMOTE_RECIPIENTS_FILE");
    s.identityFile = lookup("VELKARO_REMOTE_IDENTITY_FILE");
    s.signingKeyFile = lookup("VELKARO_REMOTE_SIGNING_KEY_FILE");
    s.verifyKeyFile = lookup("VELKARO_REMOTE_VERIFY_KEY_FILE");
    const std::string lock = lookup("VELKARO_REMOTE_LOCK");
    if (lock == "governance") {
        s.lock = RemoteLock::governance;
    } else if (lock == "compliance") {
        s.lock = RemoteLock::compliance;
    } else if (!lock.empty()) {
        return fail("VELKARO_REMOTE_LOCK must be unset, governance or compliance: " + lock);
    }
    // An empty TMPDIR leaves the default of tempDir in place.
    if (std::string tmp = lookup("TMPDIR"); !tmp.empty()) s.tempDir = std::move(tmp);
    return s;
}

Result<RemoteCopySettings> remoteCopySettingsFromEnvironment() {
    return parseRemoteCopySettings(environmentValue);
}

namespace {

// The remote's own variable decides when it is set, and its errors are wrapped with its name.
// Otherwise the value for the directory is used, and an error from it is passed on as
// retentionDays words it.
Result<int> remoteRetentionDays(const EnvLookup& lookup) {
    const std::string value = lookup("VELKARO_REMOTE_RETENTION_DAYS");
    if (value.empty()) return retentionDays(lookup("VELKARO_BACKUP_RETENTION_DAYS"));  // as the directory's
    auto days = retentionDays(value);
    if (!days) return std::unexpected(wrap("VELKARO_REMOTE_RETENTION_DAYS", std::move(days).error()));
    return days;
}

// A count 0..1000 read as the days are: an optional sign, then digits; empty is 0.
std::optional<int> keepCount(std::string_view value) {
    if (value.empty()) return 0;
    std::size_t i = 0;
    const bool negative = value[0] == '-';
    if (value[0] == '+' || value[0] == '-') i = 1;
    // A sign alone is not a number.
    if (i == value.size()) return std::nullopt;
    int count = 0;
    for (; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return std::nullopt;
        // The cap also prevents overflow: count is at most 10'000 before each step, so the largest
        // product is 100'009. A capped count stays above 1000 and is refused below.
        count = std::min(count * 10 + (value[i] - '0'), 10'000);  // past 1000 the exact size is moot
    }
    if (negative) count = -count;
    // Checked after the sign is applied, so "-0" is accepted as 0 and "-5" is refused.
    if (count < 0 || count > 1000) return std::nullopt;
    return count;
}

}  // namespace

Result<RetentionRule> parseRemoteRetention(const EnvLookup& lookup) {
    RetentionRule rule(VELKARO_TRY(remoteRetentionDays(lookup)));
    // The name at index t fills rule.keep[t], so the order here must match the order of the tiers
    // in RetentionRule; swapping two names would swap their counts without any error.
    constexpr std::array<const char*, kTiers> kNames = {
        "VELKARO_REMOTE_KEEP_DAILY", "VELKARO_REMOTE_KEEP_WEEKLY", "VELKARO_REMOTE_KEEP_MONTHLY",
        "VELKARO_REMOTE_KEEP_YEARLY"};
    for (std::size_t t = 0; t < kTiers; ++t) {
        const std::optional<int> count = keepCount(lookup(kNames[t]));
        if (!count) return fail(std::string(kNames[t]) + ": copies to keep must be 0..1000");
        rule.keep[t] = *count;
    }
    return rule;
}

Result<RetentionRule> remoteRetentionSetting() {
    return parseRemoteRetention(environmentValue);
}

// Relies on normalisePrefix having removed the outer slashes: "db/prod" and "x" give "db/prod/x"
// with a single slash between. An empty prefix adds none, so the key does not begin with "/".
std::string remoteKey(const RemoteSettings& settings, std::string_view name) {
    if (settings.prefix.empty()) return std::string(name);
    std::string key = settings.prefix;
    key += '/';
    key += name;
    return key;
}

}  // namespace velkaro
