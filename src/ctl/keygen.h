// keygen: the keys of the off-site copies, made once in a directory of their own. Four files,
// none of which may exist yet (nothing is ever overwritten; on any failure the files made so far
// are removed again):
//   age-identity.txt   the age identity (mode 0600): decrypts the copies; the restore side and
//                      the off-site safe keep it, never the backup host
//   age-recipients.txt its public key: push encrypts to it (backup host)
//   signing-key.pem    the Ed25519 key push signs the store's manifests with (mode 0600; backup
//                      host only)
//   verify-key.pem     its public key: every reader of the store checks the signatures with it
// The directory is created (0700) when missing.
#pragma once

#include <string>
#include <vector>

#include "sys/error.h"

namespace velkaro {

struct KeyFile {
    std::string path;     // absolute
    std::string setting;  // the variable that names it
    std::string where;    // where it goes
};

struct KeygenReport {
    std::string recipient;  // "age1..."
    std::vector<KeyFile> files;
};

// Errors: the directory's, "<path> exists already: nothing made", or the random source's.
Result<KeygenReport> makeRemoteKeys(const std::string& dir);

}  // namespace velkaro
