// The remote store read as the backup directory is: every archive object under the prefix with
// the state of its manifest ("<archive>.json"), and the retention decision taken on it
// (archives/bucket/tiers.h decideKeep: without tiers, the directory's rule exactly). Reading changes nothing.
//
// An object is "<archive>.age" (age-encrypted) or "<archive>" (stored as is), archive names being
// exactly the run's (store/catalogue.h isRunArchiveName); any other key is foreign and not shown.
// States: no manifest = no-manifest; a manifest that does not decode, names another archive or
// another object, or has no usable created_at = bad-manifest; an object stored otherwise than the
// local VELKARO_REMOTE_ENCRYPTION says (plain under age, or the other way round), whatever its
// manifest claims = wrong-encryption; an object whose size is not the manifest's object_bytes =
// size-mismatch. A listed key outside the prefix is foreign and passed over; names shown come
// with their control characters escaped.
//
// Manifests are signed (Ed25519, sys/ed25519.h): "signature" is the canonical unpadded base64 of
// the signature over the exact text encodeRemoteManifest gives for the record without it, so it
// covers every member we read. Anyone with the store's keys can write there; only the holder of
// the signing key makes a manifest that verifies. A manifest without a signature, or read without
// the public key = unsigned; one whose signature does not verify = bad-signature. Neither is ever
// ok: never restored, never the newest, never deleted by retention.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/inventory.h"
#include "config/remote_settings.h"
#include "remote/object_store.h"
#include "sys/clock.h"
#include "sys/ed25519.h"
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
    // The roles file kept with the archive (store/roles_file.h), when its local manifest covers
    // one: its plain size and digest, and the object it is stored as, "<archive>.roles[.age]",
    // encrypted as the archive is. Covered by the signature like every other member.
    struct Roles {
        std::int64_t bytes = 0;
        std::string sha256;
        std::string object;
        std::int64_t objectBytes = 0;
        std::string objectSha256;
    };
    std::optional<Roles> roles;
    std::string signature;  // "" when unsigned
};

// The manifest's JSON text: the local manifest's members first, then the store's own;
// "recipients" only when there are any, the roles file's five "roles_*" members only with one,
// "signature" last and only when set.
std::string encodeRemoteManifest(const RemoteManifest& m);

// The manifest's text with a signature by `key` over its text without one.
Result<std::string> signedRemoteManifest(RemoteManifest m, const Ed25519PrivateKey& key);

enum class ManifestSignature : std::uint8_t { valid, absent, bad };

// Whether `m.signature` is the key's over the text of `m` without it.
ManifestSignature checkManifestSignature(const RemoteManifest& m, const Ed25519PublicKey& key);

// The record, or nullopt when the text is not such a manifest (the four local members through
// store/manifest_json, the others read here; an object_bytes outside 0..2^63-1 makes none).
// Unknown members are skipped; "recipients", when present, must be an array of strings.
std::optional<RemoteManifest> decodeRemoteManifest(std::string_view json);

// The part of a listed `key` below `base` ("" or "a/b/"), or nullopt for a key outside it.
std::optional<std::string_view> keyBelow(std::string_view key, std::string_view base);

struct RemoteObjectRow {
    std::string objectKey;    // "" when only the manifest is there
    std::string manifestKey;  // "" when there is no manifest
    std::optional<RemoteManifest> manifest;
    std::optional<Instant> tierEnd;  // the decision's (KeepDecision::tierEnd), which push locks to
};

// `inventory.archives[i]` goes with `objects[i]`; `inventory.directory` is "s3://bucket/prefix".
struct RemoteInventory {
    Inventory inventory;
    std::vector<RemoteObjectRow> objects;
};

// What this side trusts the store to hold: decided by the local settings, never by the store.
struct StoreTrust {
    RemoteEncryption encryption = RemoteEncryption::age;
    std::optional<Ed25519PublicKey> verifyKey;  // none: every manifest is unsigned to this reader
    // An unsigned manifest counts as ok (restore and drill --allow-unsigned; digests still checked).
    // A bad signature never does.
    bool allowUnsigned = false;
};

// Lists the prefix and reads every manifest. `prefix` is "" or "a/b". The retention decision is
// archives/bucket/tiers.h decideKeep over the ok and size-mismatch copies, `kept` being how many of the
// newest it always keeps: each row's keptBy and expired, each object row's tierEnd. Errors: the store's, one
// line.
Result<RemoteInventory> readRemoteInventory(ObjectStore& client, const std::string& prefix,
                                            const StoreTrust& trust, const Instant& now,
                                            const Result<RetentionRule>& retention, int kept = 2);

// The prefix's archives and their states only, for a choice that does not ask what retention
// deletes: nothing is expired, no retention problem is said, and `now` is left unset.
Result<RemoteInventory> readRemoteInventory(ObjectStore& client, const std::string& prefix,
                                            const StoreTrust& trust);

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
Result<ArchivePrefixes> findArchivePrefixes(ObjectStore& client, int maxPages = kPrefixSearchPages);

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
