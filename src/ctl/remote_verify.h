// verify --remote: every archive object in the store read back whole. Its size and SHA-256 must
// be the manifest's object_bytes and object_sha256 (no key needed). With `deep` it is also
// decrypted with the identities (read as it is when the local setting says the store holds plain
// objects), its plain size and SHA-256 must be the manifest's bytes and sha256, and pg_restore
// --list reads the plain stream through a pipe: no plain byte is written to disk. An object that
// no identity opens is told as a key problem (remote_fetch.h noIdentityText), not as damage.
// The reading is remote_fetch.h readStoredObject, the pass a restore's fetch makes, so both find
// the same problems in the same words. check and metrics --remote read through ctl/bucket_archives.h.
#pragma once

#include <string>
#include <vector>

#include "age/keys.h"
#include "ctl/remote_store.h"
#include "remote/object_store.h"
#include "sys/clock.h"
#include "sys/error.h"

namespace velkaro {

struct RemoteVerdict {
    std::string archive;
    std::int64_t bytes = 0;             // the object's size
    std::vector<std::string> problems;  // none: OK
};

// One verdict per archive object, newest first; the store's listing error otherwise.
Result<std::vector<RemoteVerdict>> verifyRemote(ObjectStore& client, const std::string& prefix,
                                                const StoreTrust& trust, bool deep,
                                                const std::vector<age::Identity>& identities);

// One archive of the store's inventory read back as above; a row that is not ok fails with its state.
RemoteVerdict verifyRemoteObject(ObjectStore& client, const ArchiveRow& row, const RemoteObjectRow& object,
                                 const StoreTrust& trust, bool deep,
                                 const std::vector<age::Identity>& identities);

}  // namespace velkaro
