// The remote store read as the backup directory is: every archive object under the prefix with
// the state of its manifest ("<archive>.json"), and the retention decision taken on it by the
// same rule as in the directory (store/catalogue.h expiredCandidates). Reading changes nothing.
//
// An object is "<archive>.age" (age-encrypted) or "<archive>" (stored as is), archive names being
// "cp-*.dump". States: no manifest = no-manifest; a manifest that does not decode, names another
// archive or another object, or has no usable created_at = bad-manifest; an object whose size is
// not the manifest's object_bytes = size-mismatch. A listed key outside the prefix is foreign
// and passed over; names shown come with their control characters escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/remote_settings.h"
#include "ctl/inventory.h"
#include "remote/s3_client.h"
#include "sys/clock.h"
#include "sys/error.h"

namespace velkaro {

// What the store's manifest says beyond the local manifest's four members.
struct RemoteManifest {
    std::string createdAt;
    std::string archive;
    std::int64_t bytes = 0;
    std::string sha256;
    std::string object;
    std::int64_t objectBytes = 0;
    std::string objectSha256;
    std::string encryption;  // "age" or "none"
};

// The manifest's JSON text: the local manifest's members first, then the store's own.
std::string encodeRemoteManifest(const RemoteManifest& m);

// The record, or nullopt when the text is not such a manifest (the four local members through
// store/manifest_json, the others read here; an object_bytes outside 0..2^63-1 makes none).
std::optional<RemoteManifest> decodeRemoteManifest(std::string_view json);

// The part of a listed `key` below `base` ("" or "a/b/"), or nullopt for a key outside it.
std::optional<std::string_view> keyBelow(std::string_view key, std::string_view base);

struct RemoteObjectRow {
    std::string objectKey;    // "" when only the manifest is there
    std::string manifestKey;  // "" when there is no manifest
    std::optional<RemoteManifest> manifest;
};

// `inventory.archives[i]` goes with `objects[i]`; `inventory.directory` is "s3://bucket/prefix".
struct RemoteInventory {
    Inventory inventory;
    std::vector<RemoteObjectRow> objects;
};

// Lists the prefix and reads every manifest. `prefix` is "" or "a/b". `kept` is how many of the
// newest retention always keeps. Errors: the store's, one line.
Result<RemoteInventory> readRemoteInventory(S3Client& client, const std::string& prefix, const Instant& now,
                                            const Result<int>& retention, int kept = 2);

// Where the bucket holds archives, for a prefix that holds none: a look at the first
// `maxPages` pages of 1000 keys of the whole bucket, each key's archive counted under the prefix
// it stands in. `complete` says whether that look saw every key.
struct ArchivePrefix {
    std::string location;  // "s3://bucket/prefix" or "s3://bucket", escaped
    std::size_t archives = 0;
};
struct ArchivePrefixes {
    std::vector<ArchivePrefix> found;  // by prefix
    bool complete = false;
};
inline constexpr int kPrefixSearchPages = 10;
Result<ArchivePrefixes> findArchivePrefixes(S3Client& client, int maxPages = kPrefixSearchPages);

// The note for a prefix that holds no archive: "s3://b/x holds no archive; the bucket holds
// archives under s3://b/cp (3 archives): VELKARO_REMOTE names the prefix" (ten named at most),
// or that the look found none.
std::string emptyPrefixNote(const std::string& where, const ArchivePrefixes& elsewhere, int maxPages);

// `e` with what to check added when the store's refusal is one that a wrong setting causes: an
// unknown bucket (the bucket of VELKARO_REMOTE, the endpoint), a request signed for another
// region (AWS_REGION), keys the store does not take (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY).
// Other errors come back as they are.
Error withSettingHint(Error e, const RemoteSettings& settings);

}  // namespace velkaro
