// The remote store read as the backup directory is: every archive object under the prefix with
// the state of its manifest ("<archive>.json"), and the retention decision taken on it by the
// same rule as in the directory (store/catalogue.h expiredCandidates). Reading changes nothing.
//
// An object is "<archive>.age" (age-encrypted) or "<archive>" (stored as is), archive names being
// "cp-*.dump". States: no manifest = no-manifest; a manifest that does not decode, names another
// archive or another object, or has no usable created_at = bad-manifest; an object whose size is
// not the manifest's object_bytes = size-mismatch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// store/manifest_json, the others read here).
std::optional<RemoteManifest> decodeRemoteManifest(std::string_view json);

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

}  // namespace velkaro
