// The backup directory read once: every archive and manifest by name, what each manifest says,
// and the leftovers of killed runs; and the retention decision taken on it. Retention deletes
// what the decision names; the companion command shows the same catalogue and the same decision.
// Reading is tuned for directories of many pairs (bench/prune): one packed listing of the names
// that matter, every file reached relative to the open directory, one reused read buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/manifest.h"
#include "sys/clock.h"
#include "sys/error.h"
#include "sys/fd.h"
#include "sys/fs.h"

namespace velkaro {

// True for an archive's name: "cp-", anything, ".dump".
bool isArchiveName(std::string_view name);

// True for exactly the name a run gives an archive: "cp-YYYYMMDDTHHMMSSZ-<16 lowercase hex>.dump".
// The directory keeps the looser rule above (retention there must not change); the remote store,
// where anyone with its keys can write, takes only this one.
bool isRunArchiveName(std::string_view name);

// What stands at an archive's name ("cp-*.dump"), looked at without following a link.
enum class ArchiveFile : std::uint8_t {
    missing,  // nothing: only its manifest was found
    regular,  // a regular file: an archive
    other,    // a link, a directory, a pipe, a socket or a device
};

// What the entry named "<archive>.json" says about the archive.
enum class ManifestState : std::uint8_t {
    missing,       // there is none
    unreadable,    // it could not be opened or read; Catalogue::unreadable says why
    undecodable,   // not a manifest: a directory, pipe, socket or device, over 1 MiB, or no valid record
    namesAnother,  // a valid record whose archive is another one
    noCreatedAt,   // names this archive, but has no created_at that parses
    usable,        // names this archive and dates it (possibly in the future)
};

struct CatalogueEntry {
    static constexpr std::uint32_t kNone = UINT32_MAX;
    std::uint32_t archive = kNone;   // listing index of the archive's name, when it is listed
    std::uint32_t manifest = kNone;  // listing index of its manifest's name, when that is listed
    std::int64_t bytes = 0;          // the archive's size, when it is a regular file
    Instant created{};               // the manifest's created_at, when it is usable
    ArchiveFile file = ArchiveFile::missing;
    ManifestState state = ManifestState::missing;
    bool sizeMatches = false;  // a usable manifest's bytes are the archive's size
};

struct UnreadableManifest {
    std::uint32_t manifest = 0;  // its listing index
    Error error;
};

// A usable manifest whose bytes are not the archive's size: what it says instead.
struct MismatchedSize {
    std::uint32_t manifest = 0;  // its listing index
    std::int64_t bytes = 0;      // the manifest's bytes
};

struct Catalogue {
    std::string dir;                             // as it was given
    Fd handle;                                   // the directory as it was read
    DirListing listing;                          // archives, manifests and leftovers, by name
    std::vector<CatalogueEntry> entries;         // one per archive name, by name
    std::vector<std::uint32_t> leftovers;        // listing indices of "cp-*.partial" and "cp-*.json.tmp"
    std::vector<UnreadableManifest> unreadable;  // why each unreadable manifest could not be read, by name
    std::vector<MismatchedSize> mismatched;      // the manifest's bytes where they differ, by name
    std::vector<manifest> records;  // with details: each entry's decoded manifest, or an empty one

    // The archive's file name, "cp-*.dump".
    [[nodiscard]] std::string_view archiveName(const CatalogueEntry& e) const;
    // The bytes that the usable manifest of `e` says, where they differ from the archive's size.
    [[nodiscard]] std::optional<std::int64_t> manifestBytesIfMismatched(const CatalogueEntry& e) const;
    // `name` in the directory, as errors and messages name it.
    [[nodiscard]] std::string pathOf(std::string_view name) const;
};

// The whole manifest `name` in the open directory `dir` (`path` names it in errors), read into
// `buffer`, following links. An entry that is or leads to a pipe, socket, terminal or device is
// never opened, and a text over 1 MiB is not read on: both read as empty, which does not decode.
// `listedRegular` says that the entry was listed as a regular file (it is then opened without
// following a link, looked at first only if a link has taken its place, and read until a read
// comes back short). Errors: "open <path>: ..." or "read <path>: ...".
Result<std::string_view> readManifestAt(const Fd& dir, const char* name, const std::string& path,
                                        bool listedRegular, std::string& buffer);

// Lists `dir` and reads every manifest in it: "open <dir>: ..." or "readdirent <dir>: ..." when
// the directory cannot be read. A manifest that cannot be read does not end the reading: its
// error is kept in `unreadable`. With `details`, every decoded record is kept in `records`.
Result<Catalogue> readCatalogue(const std::string& dir, bool details);

// One archive that retention may delete: its manifest's created_at and its name. The local
// directory and the remote store both decide through expiredCandidates, so they never disagree.
struct RetentionCandidate {
    Instant created{};
    std::string_view name;
};

// The retention rule over `candidates`: those dated later than `now` are never expired. Newest
// first (equal instants in name order), the first `kept` stay whatever their age; every later one
// at least `days` old (an age of exactly the period counts; ages saturate instead of overflowing)
// is expired. Returns indices into `candidates`, newest first: the order in which to delete.
std::vector<std::uint32_t> expiredCandidates(std::span<const RetentionCandidate> candidates,
                                             const Instant& now, int days, int kept = 2);

// The retention decision on the directory: the candidates are the entries with a usable manifest
// beside a regular archive, decided by expiredCandidates. Returns the indices into `entries` of
// the expired ones, newest first.
std::vector<std::uint32_t> expiredEntries(const Catalogue& catalogue, const Instant& now, int days,
                                          int kept = 2);

}  // namespace velkaro
