// The remote store read as the backup directory is: every archive object under the prefix with
// the state of its manifest ("<archive>.json"), and the retention decision taken on it by the
// same rule as in the directory (store/catalogue.h expiredCandidates). Reading changes nothing.
//
// An object is "<archive>.age" (age-encrypted) or "<archive>" (stored as is), archive names being
// exactly the run's (store/catalogue.h isRunArchiveName); any other key is foreign and not shown.
// States: no manifest = no-manifest; a manifest that does not decode, names another archive or
// another object, or has no usable created_at = bad-manifest; an object stored otherwise than the
// local VELKARO_REMOTE_ENCRYPTION says (plain under age, or the other way round), whatever its
// manifest claims = wrong-encryption; an object whose size is not the manifest's object_bytes =
// size-mismatch.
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
    // The age recipients the object was encrypted to ("age1..."), so that a key that does not
    // fit can be named; empty for a copy pushed before manifests held them, and without age.
    std::vector<std::string> recipients;
};

// The manifest's JSON text: the local manifest's members first, then the store's own;
// "recipients" only when there are any.
std::string encodeRemoteManifest(const RemoteManifest& m);

// The record, or nullopt when the text is not such a manifest (the four local members through
// store/manifest_json, the others read here). Unknown members are skipped; "recipients", when
// present, must be an array of strings.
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

// What this side trusts the store to hold: decided by the local settings, never by the store.
struct StoreTrust {
    RemoteEncryption encryption = RemoteEncryption::age;
};

// Lists the prefix and reads every manifest. `prefix` is "" or "a/b". `kept` is how many of the
// newest retention always keeps. Errors: the store's, one line.
Result<RemoteInventory> readRemoteInventory(S3Client& client, const std::string& prefix,
                                            const StoreTrust& trust, const Instant& now,
                                            const Result<int>& retention, int kept = 2);

}  // namespace velkaro
