// push: copies the backup directory's archives to the remote store, then applies retention there.
//
// Every archive in state ok that the store does not hold yet (only the newest N with `newest`) is
// read once: its bytes are hashed and must match the local manifest, and, unless encryption is
// off, encrypted with age to the recipients on the way. The object goes up as one request when it
// fits in one part, otherwise as a multipart upload with `jobs` parts in flight (memory: at most
// jobs + 2 parts). Its manifest "<archive>.json" is written only after the object is complete; any
// failure, a hash that differs from the manifest included, aborts the upload and writes no
// manifest. Every manifest push writes is signed with VELKARO_REMOTE_SIGNING_KEY_FILE (mode 0600;
// ctl/remote_store.h). An archive whose manifest in the store has the same sha256 and bytes and is
// signed by that key is skipped; an unsigned one (pushed before manifests were signed) is signed
// now when its object is read back and matches it (resigned); one with other contents or signed
// by another key is a failure and is never overwritten. Retention in the store looks only at
// manifests signed by that key. Before anything, unfinished uploads
// under the prefix older than `staleAfterSeconds` are aborted. The local directory is only read.
//
// With a lock setting (VELKARO_REMOTE_LOCK) the bucket must have Object Lock enabled, checked
// before anything is sent, and every object and manifest is written with that retention until
// created_at + retention days + one day (at least a day from now): in the PUT itself, and for a
// multipart upload also in a retention request right after completion (stores differ on whether
// the creation's headers count), always before the manifest is written. Retention in the store deletes an
// expired archive's versions for good, object first; one whose lock still lasts stays and is reported in
// `locked`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/remote_settings.h"
#include "remote/s3_client.h"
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

enum class PushOutcome : std::uint8_t { pushed, skipped, failed, resigned };

struct PushedArchive {
    std::string archive;
    PushOutcome outcome = PushOutcome::pushed;
    std::int64_t bytes = 0;  // the archive's size
    double seconds = 0;      // of the upload
    std::string reason;      // why it failed
};

// An expired object or manifest that retention left in the store because its lock lasts.
struct LockedObject {
    std::string key;    // below the prefix
    std::string until;  // the retain-until date as the store reports it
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
Result<PushReport> push(const PushOptions& options, const RemoteSettings& remote,
                        const RemoteCopySettings& copy, const Result<int>& retentionDays);

// The retention mode of a lock setting; nullopt for none.
std::optional<RetentionMode> lockMode(RemoteLock lock);

// The store's address and keys as the client wants them.
S3Target remoteTarget(const RemoteSettings& remote);

}  // namespace velkaro
