// The bucket as an ArchiveStore: the inventory of archives/bucket/remote_store.h readRemoteInventory under
// the prefix (retention keeps the two newest, as push applies it), an object checked by the
// verification pass of archives/bucket/remote_fetch.h (its stored size and digest, no key needed), and for
// an empty prefix a bounded look at where the bucket holds archives, and a restore's archive
// fetched into a file without a name and verified there (fetchRemoteArchive). A refusal of the
// read-only subcommands that a wrong setting causes names the setting (withSettingHint).
//
// It is also where push writes (archives/bucket/write.cpp): one archive put with its signed manifest
// (put), unfinished uploads of its own keys aborted, and the store's retention applied under
// object lock (applyRetention). push.h tells the rules of both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "age/keys.h"
#include "archives/archive_store.h"
#include "archives/bucket/remote_store.h"
#include "config/remote_settings.h"
#include "remote/object_store.h"
#include "sys/clock.h"
#include "sys/ed25519.h"

namespace velkaro {

enum class PushOutcome : std::uint8_t { pushed, skipped, failed, resigned };

struct PushedArchive {
    std::string archive;
    PushOutcome outcome = PushOutcome::pushed;
    std::int64_t bytes = 0;  // the archive's size
    double seconds = 0;      // of the upload
    std::string reason;      // why it failed or was skipped; for pushed, what it repaired ("" if nothing)
};

// An expired object or manifest that retention left in the store because its lock lasts.
struct LockedObject {
    std::string key;    // below the prefix
    std::string until;  // the retain-until date as the store reports it
};

// What the store's retention did.
struct StoreRetention {
    std::vector<std::string> deleted;  // objects deleted, below the prefix
    std::vector<LockedObject> locked;  // expired, still locked: kept, and not a failure
    std::vector<std::string> problems;
};

// How archives go into the bucket: encrypted to `recipients` with age unless `encryption` says
// none, each manifest signed by `signingKey`, locked as `lock` says; large objects in parts of
// `partBytes` (raised where 10,000 would not hold it), `jobs` in flight; `progress` is told the
// archive's name, the bytes read and its size now and then.
struct BucketWrite {
    RemoteEncryption encryption = RemoteEncryption::age;
    RemoteLock lock = RemoteLock::none;
    std::vector<age::Recipient> recipients;
    Ed25519PrivateKey signingKey;
    std::size_t partBytes = std::size_t{16} << 20;
    int jobs = 4;
    std::function<void(std::string_view archive, std::int64_t done, std::int64_t total)> progress;
};

// One archive of the backup directory to put: its file and what its manifest says.
struct ArchiveToPut {
    std::string path;
    std::string name;
    Instant created;
    std::int64_t bytes = 0;
    std::string sha256;
    bool newest = false;  // one of the directory's two newest, which retention keeps whatever their age
};

// The lock of a copy created at `created` that retention keeps: a day past the day it may delete
// it; for one of the two newest (`newest`), which retention keeps whatever their age, a day past
// the period counted from `now`. Never less than a day from `now`.
Instant lockUntil(const Instant& created, int retentionDays, const Instant& now, bool newest);

// The most that an archive of `bytes` takes in the store: as is, or age-encrypted to `recipients`
// (0: not encrypted).
std::int64_t storedBytesBound(std::int64_t bytes, std::size_t recipients);

// The part size for an object of `objectBytes`: `partBytes` when 10,000 parts of it hold the
// object, else the smallest multiple of 1 MiB that does; nullopt past 5 GiB, the store's largest.
std::optional<std::size_t> partSizeFor(std::int64_t objectBytes, std::size_t partBytes);

// The retention mode of a lock setting; nullopt for none.
std::optional<RetentionMode> lockMode(RemoteLock lock);

// What opening a restore's archive needs beyond reading: the keys that decrypt it, and where the
// file without a name is made.
struct FetchSettings {
    std::vector<age::Identity> identities;
    std::string tempDir;
};

class BucketArchives final : public ArchiveStore {
public:
    // `objects` must outlive this.
    BucketArchives(ObjectStore& objects, RemoteSettings settings, StoreTrust trust, FetchSettings fetch = {})
        : objects_(objects),
          settings_(std::move(settings)),
          trust_(std::move(trust)),
          fetch_(std::move(fetch)) {}

    Result<Inventory> inventory(const Instant& now, const Result<RetentionRule>& retention,
                                bool withDigests) override;
    ArchiveCheck checkOne(const ArchiveRow& row) override;
    Result<EmptyStoreNote> emptyNote() override;
    [[nodiscard]] ArchiveOrigin origin() const override { return ArchiveOrigin::remote; }

    // Before anything is written: with a lock setting the bucket must have Object Lock enabled.
    // Errors: the store's, "VELKARO_REMOTE_LOCK is set, but s3://... has no Object Lock enabled;
    // nothing pushed".
    Result<void> checkLock(RemoteLock lock);

    // Aborts the unfinished uploads of push's own keys (archive names, ".age") under the prefix
    // begun `staleAfterSeconds` or more before `now`; a failed abort is a problem, returned.
    // Errors: the listing of uploads (the store's first answer, which names wrong keys or bucket).
    Result<std::vector<std::string>> abortStaleUploads(const Instant& now, std::int64_t staleAfterSeconds);

    // Puts `archive` with its manifest as push.h says: skipped, copied, re-signed or failed, never
    // an error. `now` and `retentionDays` date its lock.
    PushedArchive put(const BucketWrite& how, const ArchiveToPut& archive, const Instant& now,
                      int retentionDays);

    // The store's retention as of `now` by `rule` (archives/bucket/tiers.h, the two newest kept): renews the
    // locks of what it keeps (with `lock`; a tier's keeper to a day past the end of its keep,
    // tierKeepEnd, once a later period holds a copy), never shortening one; then deletes every
    // version of what it expires, object first, except a copy of which any version is still
    // locked: that one is reported in `locked` and nothing of it is tried. Judges only what this
    // store's trust takes as ok.
    StoreRetention applyRetention(const Instant& now, const RetentionRule& rule, RemoteLock lock);

protected:
    // The fetch's tempDir is tried first ("TMPDIR: open <dir> (unnamed file): <reason>"): a full or
    // missing one would otherwise fail every archive in turn. Then the store's listing.
    Result<Choice> rowsForChoice() override;
    // `location` is s3://bucket/key. Errors: fetchRemoteArchive's.
    Result<SourcedArchive> openRow(std::size_t i) override;
    // Errors beyond openRow's: the store's listing, "no archive <name> in s3://...".
    Result<SourcedArchive> openNamed(const std::string& archive, std::string& chosen) override;

private:
    ObjectStore& objects_;
    RemoteSettings settings_;
    StoreTrust trust_;
    FetchSettings fetch_;
    RemoteInventory last_;  // the rows' objects, for checkOne and openRow
};

}  // namespace velkaro
