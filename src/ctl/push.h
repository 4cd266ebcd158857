// push: copies the backup directory's archives to the remote store, then applies retention there.
// It reads the directory (archives/inventory.h) and writes through the bucket's driver
// (archives/bucket/archives.h: put, abortStaleUploads, applyRetention), whose rules are these.
//
// Every archive in state ok that the store does not hold yet (only the newest N with `newest`) is
// read once: its bytes are hashed and must match the local manifest, and, unless encryption is
// off, encrypted with age to the recipients on the way. An archive that the store's retention
// would delete at once (no rule of archives/bucket/tiers.h keeps it among the directory's archives: older
// than its days, not one of the two newest, no tier's) is skipped.
// The object goes up as one request when it fits in one part, otherwise as a multipart upload
// with `jobs` parts in flight; an archive that would need more than 10,000 parts gets larger parts
// (partSizeFor), or is refused before anything is sent. Memory: at most jobs + 2 parts. Its
// manifest "<archive>.json" is written only after the object is complete, and only where no
// manifest is (If-None-Match); any failure, a hash that differs from the manifest included,
// aborts the upload and writes no manifest. Every manifest push writes is signed with
// VELKARO_REMOTE_SIGNING_KEY_FILE (archives/bucket/remote_store.h). An archive is skipped when the store
// holds its manifest (same sha256 and bytes, signed by that key) and the object that names, of the manifest's
// size; an unsigned one (pushed before manifests were signed) is signed now when its object is read back and
// matches it (resigned); a manifest of the archive whose object is missing or of another size gets a new
// object and manifest. A manifest of other contents or signed by another key is a failure and is never
// overwritten. When two pushes copy one archive at once, the one whose manifest comes second reads the store
// again and leaves the manifest that describes the object there. Retention in the store looks only at
// manifests signed by that key. Before anything, unfinished uploads of push's own keys (archive names,
// ".age") under the prefix older than `staleAfterSeconds` are aborted. A termination signal (once sys/signals
// defers it) ends push after aborting the open upload; the archive in hand fails with "stopped by signal N",
// and no retention is applied. The local directory is only read.
// An archive with a roles file (store/roles_file.h) has it checked against its local manifest
// before anything is sent, stored beside the object as "<archive>.roles[.age]" (encrypted and
// locked as the object is) before the manifest, and deleted with it by retention; a copy in the
// store whose manifest covers no roles file, or whose roles object is gone, is copied again.
//
// With a lock setting (VELKARO_REMOTE_LOCK) the bucket must have Object Lock enabled, checked
// before anything is sent, and every object and manifest is written with that retention until
// created_at + retention days + one day (at least a day from now): in the PUT itself, and for a
// multipart upload also in a retention request right after completion (stores differ on whether
// the creation's headers count), always before the manifest is written. Each push then extends
// the lock of every copy retention keeps to lockUntil, and a tier's keeper of a period that a
// later copy's period follows to a day past the end of that tier's keep (tierKeepEnd), never
// shortening one. Retention in the store (the rule of archives/bucket/tiers.h: days, tiers, the two newest)
// deletes every version and delete marker of an expired archive's keys for good, object first; a
// copy of which any version is still locked is not touched and is reported in `locked`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/bucket/archives.h"
#include "config/remote_settings.h"
#include "remote/object_store.h"
#include "remote/s3_client.h"
#include "sys/clock.h"
#include "sys/error.h"

namespace velkaro {

struct PushOptions {
    std::string dir;
    std::optional<std::size_t> newest;
    std::size_t partBytes = std::size_t{16} << 20;
    int jobs = 4;
    std::int64_t staleAfterSeconds = 86'400;
    // Called now and then while an archive goes up: its name, bytes read and its size.
    std::function<void(std::string_view archive, std::int64_t done, std::int64_t total)> progress;
};

struct PushReport {
    std::vector<PushedArchive> archives;  // newest first
    std::vector<std::string> deleted;     // objects deleted by retention, below the prefix
    std::vector<LockedObject> locked;     // expired, still locked: kept, and not a failure
    std::vector<std::string> problems;    // retention or clean-up failures, one line each
    [[nodiscard]] bool ok() const;
};

// The store's address and keys, and what to do with the archives. Errors (nothing pushed then):
// the settings, the recipients file, the directory, or the store's first answers, one line each.
// `store` is the bucket of `remote`; `now` is the push's one reading of the clock: the locks,
// what is stale and what retention deletes are all judged by it.
Result<PushReport> push(ObjectStore& store, const PushOptions& options, const RemoteSettings& remote,
                        const RemoteCopySettings& copy, const Result<RetentionRule>& retention,
                        const Instant& now);

// The store's address and keys as the client wants them.
S3Target remoteTarget(const RemoteSettings& remote);

}  // namespace velkaro
