#include "store/prune.h"

#include "store/catalogue.h"
#include "store/roles_file.h"
#include "sys/fs.h"

namespace velkaro {

Result<void> prune(const std::string& backupDir, const Instant& now, int days) {
    const Catalogue catalogue = VELKARO_TRY(readCatalogue(backupDir, false));
    if (!catalogue.unreadable.empty()) return std::unexpected(catalogue.unreadable.front().error);
    for (const std::uint32_t expired : expiredEntries(catalogue, now, days)) {
        const std::string archive(catalogue.archiveName(catalogue.entries[expired]));
        const std::string manifest = archive + ".json";
        // The roles file goes first: a failure there leaves the pair whole, so that a manifest is
        // never left without its archive but when its own removal fails.
        const std::string roles = rolesFileName(archive);
        if (auto removed = removeAt(catalogue.handle, roles.c_str(), catalogue.pathOf(roles));
            !removed && !isGone(removed.error()))
            return std::unexpected(std::move(removed).error());
        VELKARO_TRY(removeAt(catalogue.handle, archive.c_str(), catalogue.pathOf(archive)));
        VELKARO_TRY(removeAt(catalogue.handle, manifest.c_str(), catalogue.pathOf(manifest)));
    }
    return {};
}

}  // namespace velkaro
