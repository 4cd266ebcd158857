// Which archive a restore or a drill takes, and the proof that it is the archive its manifest
// describes. Nothing in the backup directory is changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/archive_ref.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace velkaro {

struct ChosenArchive {
    ArchiveRef ref;    // its directory, absolute, and its name there
    std::string path;  // as given, made absolute, or the directory joined with the name
};

struct VerifiedArchive {
    std::int64_t bytes = 0;
    Fd fd;  // open on the file that was read: what a restore reads is what was verified
    // The roles file kept with the archive, verified against the manifest; none when it covers none.
    std::optional<std::string> roles;
};

// Reads the whole archive once and compares its size and SHA-256 with the manifest's. Returns
// the bytes read and the descriptor they were read through. Errors: "archive <path> does not exist" (also
// when retention deleted it meanwhile), or
// "<name> does not match its manifest: <every problem, joined by '; '>", which is also how an
// archive without a manifest that decodes is refused.
Result<VerifiedArchive> verifyArchive(const ChosenArchive& archive);

// What restore and drill read, wherever it came from: the backup directory, or the remote store
// (archives/bucket/remote_fetch.h), whose archive is fetched into a file without a name and verified there.
// An ArchiveStore opens it (archives/archive_store.h, sourceFrom).
enum class ArchiveOrigin : std::uint8_t { local, remote };

// "local" or "remote", as reports and metrics labels say it.
std::string_view originName(ArchiveOrigin origin);

struct SourcedArchive {
    std::string name;      // the archive's name
    std::string location;  // its path, or s3://bucket/key of its object
    VerifiedArchive verified;
};

// `take` chooses the archive, fetches it where needed, and verifies it; it sets `chosen` to the
// archive's name as soon as it is chosen, so that a failure to verify still names it.
struct ArchiveSource {
    ArchiveOrigin origin = ArchiveOrigin::local;
    std::function<Result<SourcedArchive>(std::string& chosen)> take;
};

}  // namespace velkaro
