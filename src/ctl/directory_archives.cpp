#include "ctl/directory_archives.h"

namespace velkaro {

Result<Inventory> DirectoryArchives::inventory(const Instant& now, const Result<int>& retention,
                                               bool withDigests) {
    auto inv = takeInventory(dir_, now, retention, withDigests);
    // A directory that cannot be read ends the subcommand as a usage error does.
    if (!inv) inv.error().kind = ErrorKind::usage;
    return inv;
}

ArchiveCheck DirectoryArchives::checkOne(const ArchiveRow& row) {
    return checkArchive({dir_, row.name}, CheckDepth::list);
}

}  // namespace velkaro
