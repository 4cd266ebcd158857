// verify --remote: every archive object in the store read back whole. Its size and SHA-256 must
// be the manifest's object_bytes and object_sha256 (no key needed). With `deep` it is also
// decrypted with the identities (an object stored as is is read as it is), its plain size and
// SHA-256 must be the manifest's bytes and sha256, and pg_restore --list reads the plain stream
// through a pipe: no plain byte is written to disk.
#pragma once

#include <string>
#include <vector>

#include "age/keys.h"
#include "remote/s3_client.h"
#include "sys/error.h"

namespace velkaro {

struct RemoteVerdict {
    std::string archive;
    std::int64_t bytes = 0;             // the object's size
    std::vector<std::string> problems;  // none: OK
};

// One verdict per archive object, newest first; the store's listing error otherwise.
Result<std::vector<RemoteVerdict>> verifyRemote(S3Client& client, const std::string& prefix, bool deep,
                                                std::vector<age::Identity> identities);

}  // namespace velkaro
