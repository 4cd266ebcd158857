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

// `archive` is a path when it holds a "/" (made absolute against the working directory), else a
// name in the backup directory that `dirFlag` gives (backupDirectory). Without `archive`: the
// newest archive by name whose state is ok, as `list` shows it. Errors: the directory's, or
// "no archive in <dir> has a manifest that matches it".
Result<ChosenArchive> chooseArchive(const std::optional<std::string>& dirFlag,
                                    const std::optional<std::string>& archive);

struct VerifiedArchive {
    std::int64_t bytes = 0;
    Fd fd;  // open on the file that was read: what a restore reads is what was verified
};

// Reads the whole archive once and compares its size and SHA-256 with the manifest's. Returns
// the bytes read and the descriptor they were read through. Errors: "archive <path> does not exist" (also
// when retention deleted it meanwhile), or
// "<name> does not match its manifest: <every problem, joined by '; '>", which is also how an
// archive without a manifest that decodes is refused.
Result<VerifiedArchive> verifyArchive(const ChosenArchive& archive);

// chooseArchive, then verifyArchive on the choice. Without `archive` the choice falls to the
// newest archive by name that passes: each newer one is passed over, and `passedOver` hears
// "passing over <name>: <why>" (its state as `list` shows it, or what verifyArchive found) before
// the next is tried. Errors: as chooseArchive's and verifyArchive's for a named archive; without
// one, the directory's, or "no archive in <dir> passes verification".
struct VerifiedChoice {
    ChosenArchive archive;
    VerifiedArchive verified;  // what verifyArchive read, and the descriptor it read through
};
Result<VerifiedChoice> chooseVerifiedArchive(const std::optional<std::string>& dirFlag,
                                             const std::optional<std::string>& archive,
                                             const std::function<void(const std::string&)>& passedOver);

// What restore and drill read, wherever it came from: the backup directory, or the remote store
// (ctl/remote_fetch.h), whose archive is fetched into a file without a name and verified there.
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

// The backup directory's archive: `archive` as chooseArchive takes it, verified. Without
// `archive` and with `passedOver`, chooseVerifiedArchive's choice (newer failing ones passed
// over); without both, the newest whose state is ok, and a failed verification is the error.
ArchiveSource localSource(const std::optional<std::string>& dirFlag,
                          const std::optional<std::string>& archive,
                          std::function<void(const std::string&)> passedOver);

}  // namespace velkaro
