#include "ctl/directory_archives.h"

#include "config/settings.h"
#include "sys/path.h"

namespace velkaro {
namespace {

// Why the choice passes over a row that is not ok, said from the listing: such an archive is
// never read.
std::string notOk(const ArchiveRow& row) {
    if (row.state == ArchiveState::sizeMismatch)
        return "size differs from the manifest: " + std::to_string(row.bytes) + " bytes, manifest says " +
               std::to_string(row.manifestBytes);
    if (row.state == ArchiveState::noManifest) return "no manifest";
    return "manifest " + row.problem;
}

}  // namespace

Result<Inventory> DirectoryArchives::inventory(const Instant& now, const Result<RetentionRule>& retention,
                                               bool withDigests) {
    if (!dir_) {
        Error unresolved = dir_.error();
        unresolved.kind = ErrorKind::usage;
        return std::unexpected(std::move(unresolved));
    }
    // The directory keeps its own rule: days alone.
    const Result<int> days = retention ? Result<int>(retention->days) : std::unexpected(retention.error());
    auto inv = takeInventory(*dir_, now, days, withDigests);
    // A directory that cannot be read ends the subcommand as a usage error does.
    if (!inv) inv.error().kind = ErrorKind::usage;
    return inv;
}

ArchiveCheck DirectoryArchives::checkOne(const ArchiveRow& row) {
    return checkArchive({dir_.value_or(""), row.name}, CheckDepth::list);
}

Result<SourcedArchive> DirectoryArchives::openVerified(
    const std::optional<std::string>& archive, const std::function<void(const std::string&)>& passedOver,
    std::string& chosen) {
    ChosenArchive choice;
    if (archive && archive->find('/') != std::string::npos) {
        choice.path = VELKARO_TRY(absolutePath(*archive));
        choice.ref = ArchiveRef::at(choice.path);
        chosen = choice.ref.name;
        VerifiedArchive verified = VELKARO_TRY(verifyArchive(choice));
        return SourcedArchive{chosen, choice.path, std::move(verified)};
    }
    if (!dir_) return std::unexpected(dir_.error());
    choice.ref.dir = *dir_;
    if (archive) {
        choice.ref.name = *archive;
        choice.path = joinPath(*dir_, *archive);
        chosen = *archive;
        VerifiedArchive verified = VELKARO_TRY(verifyArchive(choice));
        return SourcedArchive{chosen, choice.path, std::move(verified)};
    }
    const Inventory inventory = VELKARO_TRY(takeInventory(*dir_, false));
    for (const ArchiveRow& row : inventory.archives) {
        if (row.state != ArchiveState::ok && !passedOver) continue;
        choice.ref.name = row.name;
        choice.path = joinPath(*dir_, row.name);
        std::string why;
        if (row.state != ArchiveState::ok) {
            why = notOk(row);
        } else {
            chosen = row.name;
            auto verified = verifyArchive(choice);
            if (verified) return SourcedArchive{chosen, choice.path, *std::move(verified)};
            // Without passedOver the newest ok archive is the choice, whatever its verification.
            if (!passedOver) return std::unexpected(std::move(verified).error());
            why = std::move(verified).error().text;
            // verifyArchive names the archive first; the line names it already.
            const std::string named = row.name + " does not match its manifest: ";
            if (why.starts_with(named)) why.erase(0, named.size());
        }
        passedOver("passing over " + row.name + ": " + why);
    }
    if (!passedOver) return fail("no archive in " + *dir_ + " has a manifest that matches it");
    return fail("no archive in " + *dir_ + " passes verification");
}

}  // namespace velkaro
