// verify --remote: every archive object in the store read back whole. Its size and SHA-256 must
// be the manifest's object_bytes and object_sha256 (no key needed). With `deep` it is also
// decrypted with the identities (read as it is when the local setting says the store holds plain
// objects), its plain size and SHA-256 must be the manifest's bytes and sha256, and pg_restore
// --list reads the plain stream through a pipe: no plain byte is written to disk. An object that
// no identity opens is told as a key problem (remote_fetch.h noIdentityText), not as damage.
// The reading is remote_fetch.h readStoredObject, the pass a restore's fetch makes, so both find
// the same problems in the same words. check and metrics --remote read through archives/bucket/archives.h.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "age/keys.h"
#include "archives/bucket/remote_store.h"
#include "ctl/verify.h"
#include "remote/object_store.h"
#include "sys/clock.h"
#include "sys/error.h"

namespace velkaro {

struct RemoteVerdict {
    std::string archive;
    std::int64_t bytes = 0;             // the object's size
    std::vector<std::string> problems;  // none: OK
};

// The archives of the store that `options` chooses (its names, its newest N), newest first, with
// the inventory they come from. Errors: the store's listing, or "<name>: no archive of that name
// in s3://...".
struct RemoteTargets {
    RemoteInventory store;
    std::vector<std::size_t> rows;  // into store.inventory.archives, one per target
    std::vector<VerifyTarget> targets;
};
Result<RemoteTargets> chooseRemoteArchives(ObjectStore& client, const std::string& prefix,
                                           const StoreTrust& trust, const VerifyOptions& options);

// Opens a store of the same bucket for one job's thread (a client serves one thread).
using OpenObjectStore = std::function<Result<std::unique_ptr<ObjectStore>>()>;

// Every target read back as verifyRemoteObject does, `jobs` at a time (ctl/verify.h verifyTargets:
// the same order of results and the same progress as verify of the directory). Deep when
// `depth` is deep; any other depth reads the stored bytes only.
std::vector<ArchiveCheck> verifyRemote(const RemoteTargets& chosen, const OpenObjectStore& open,
                                       const StoreTrust& trust, CheckDepth depth,
                                       const std::vector<age::Identity>& identities, int jobs,
                                       const VerifyCallbacks& callbacks);

// One archive of the store's inventory read back as above; a row that is not ok fails with its
// state. `progress` and `hashed` as checkArchive's.
RemoteVerdict verifyRemoteObject(ObjectStore& client, const ArchiveRow& row, const RemoteObjectRow& object,
                                 const StoreTrust& trust, bool deep,
                                 const std::vector<age::Identity>& identities,
                                 void (*progress)(void*, std::int64_t) = nullptr, void* context = nullptr,
                                 void (*hashed)(void*) = nullptr);

}  // namespace velkaro
