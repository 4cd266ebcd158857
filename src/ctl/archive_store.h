// The archives of one store, as the read-only subcommands see them whichever store it is: the
// backup directory (ctl/directory_archives.h) or the bucket (ctl/bucket_archives.h). list, check
// and metrics take the store they are given; cmd chooses which one is opened, once.
//
//      list / check / metrics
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

#include <string>

#include "ctl/archive_check.h"
#include "ctl/inventory.h"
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
    // retention days of this store's setting (its error kept as the problem). Without
    // `withDigests` the rows may carry no sha256. Errors: the store cannot be read (the
    // directory's with kind usage, as a wrong --dir is the command line's).
    virtual Result<Inventory> inventory(const Instant& now, const Result<int>& retention,
                                        bool withDigests) = 0;

    // One archive of the last inventory read back against its manifest: the directory's with
    // pg_restore --list as well, the bucket's object by its size and digest (no key needed).
    virtual ArchiveCheck checkOne(const ArchiveRow& row) = 0;

    // Said of a store that holds no archive. Errors: the look elsewhere failed.
    virtual Result<EmptyStoreNote> emptyNote() = 0;
};

}  // namespace velkaro
