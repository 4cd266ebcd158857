// The archives of one store, as the subcommands see them whichever store it is: the backup
// directory (archives/directory/archives.h) or the bucket (archives/bucket/archives.h). list, check,
// metrics, restore and drill take the store they are given; cmd chooses which one is opened, once.
//
//      list / check / metrics / restore / drill
//               |
//         ArchiveStore ---------------------+
//          |                                |
//   DirectoryArchives                 BucketArchives
//   store/catalogue, checkArchive     readRemoteInventory, readStoredObject
//                                           |
//                                      ObjectStore (remote/object_store.h)
//                                      S3ObjectStore | MemoryStore
//
// Reading changes nothing in the store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archives/archive_check.h"
#include "archives/archive_source.h"
#include "archives/inventory.h"
#include "config/remote_settings.h"
#include "sys/clock.h"
#include "sys/error.h"

namespace velkaro {

// What a store says when it holds no archive at all: where archives are instead, if it can tell.
struct EmptyStoreNote {
    std::string text;        // "" when the store has nothing to add
    bool elsewhere = false;  // archives were found elsewhere (a setting is likely wrong)
};

class ArchiveStore {
public:
    ArchiveStore() = default;
    ArchiveStore(const ArchiveStore&) = delete;
    ArchiveStore& operator=(const ArchiveStore&) = delete;
    ArchiveStore(ArchiveStore&&) = delete;
    ArchiveStore& operator=(ArchiveStore&&) = delete;
    virtual ~ArchiveStore() = default;

    // Every archive with its state and whether retention deletes it next, as of `now`, with the
    // retention rule of this store's settings (its error kept as the problem; the directory takes
    // its days alone, the bucket its tiers too and says what keeps each copy). Without
    // `withDigests` the rows may carry no sha256. Errors: the store cannot be read (the
    // directory's with kind usage, as a wrong --dir is the command line's).
    virtual Result<Inventory> inventory(const Instant& now, const Result<RetentionRule>& retention,
                                        bool withDigests) = 0;

    // One archive of the last inventory read back against its manifest: the directory's with
    // pg_restore --list as well, the bucket's object by its size and digest (no key needed).
    virtual ArchiveCheck checkOne(const ArchiveRow& row) = 0;

    // Said of a store that holds no archive. Errors: the look elsewhere failed.
    virtual Result<EmptyStoreNote> emptyNote() = 0;

    // Where this store's archives are, as reports and metrics labels say it.
    [[nodiscard]] virtual ArchiveOrigin origin() const = 0;

    // The archive a restore or a drill reads, opened as a verified descriptor: `archive` (a name,
    // or for the directory also a path), or without it the newest. Without `archive` and with
    // `passedOver`, each newer archive that is not ok or is proved damaged (kind damage) is passed
    // over and told "passing over <name>: <why>"; any other failure (a key that does not fit, this
    // machine's TMPDIR, a store that cannot be read) ends the choice, since an older archive it
    // opens would be older data restored as the newest. Without both, the newest whose state is
    // ok is the choice, and a failed verification is the error. `chosen` is set to the archive's
    // name as soon as it is chosen, so that a failure names it. Errors: the store's; "no archive
    // in <where> has a manifest that matches it", "no archive in <where> passes verification";
    // the verification's ("<name> does not match its manifest: ..."). One choice for every store:
    // the drivers give the rows and open one of them.
    Result<SourcedArchive> openVerified(const std::optional<std::string>& archive,
                                        const std::function<void(const std::string&)>& passedOver,
                                        std::string& chosen);

protected:
    // The rows a choice walks, newest first, without digests; what `where` says in the errors.
    struct Choice {
        std::vector<ArchiveRow> rows;
        std::string where;
    };
    virtual Result<Choice> rowsForChoice() = 0;
    // Row `i` of the last rowsForChoice, opened and verified.
    virtual Result<SourcedArchive> openRow(std::size_t i) = 0;
    // The archive the command line names, its name set in `chosen`. Errors: as openRow's, or that
    // there is none so named.
    virtual Result<SourcedArchive> openNamed(const std::string& archive, std::string& chosen) = 0;
};

// An ArchiveSource that opens its archive from `store` (openVerified), which it keeps.
ArchiveSource sourceFrom(std::shared_ptr<ArchiveStore> store, std::optional<std::string> archive,
                         std::function<void(const std::string&)> passedOver);

}  // namespace velkaro
