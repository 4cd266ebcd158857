/*
 * Turns a backup directory into rows, checks and verified archives by handing the work to
 * takeInventory, checkArchive and verifyArchive. The directory is held as a result, so a failed
 * lookup surfaces only when a method needs it. rowsForChoice must succeed before openRow, which
 * reads the rows it saved and dereferences the directory without testing it.
 */
#include "archives/directory/archives.h"

#include "config/settings.h"
#include "sys/path.h"

namespace velkaro {
Result<Inventory> DirectoryArchives::inventory(const Instant& now, const Result<RetentionRule>& retention,
                                               bool withDigests) {
    if (!dir_) {
        Error unresolved = dir_.error();
        unresolved.kind = ErrorKind::usage;
        return std::unexpected(std::move(unresolved));
    }
    // The directory keeps its own rule: days alone.
    const Result<int> days = retention ? Result<int>(retention->days) : std::unexpected(retention.error());
    // An error in days does not fail this call: the inventory is still taken and carries the text
    // as its retentionProblem.
    auto inv = takeInventory(*dir_, now, days, withDigests);
    // A directory that cannot be read ends the subcommand as a usage error does.
    if (!inv) inv.error().kind = ErrorKind::usage;
    return inv;
}

ArchiveCheck DirectoryArchives::checkOne(const ArchiveRow& row) {
    return checkArchive({dir_.value_or(""), row.name}, CheckDepth::list);
}

Result<ArchiveStore::Choice> DirectoryArchives::rowsForChoice() {
    if (!dir_) return std::unexpected(dir_.error());
    Inventory inventory = VELKARO_TRY(takeInventory(*dir_, false));
    // Copied before the move below, so that an index into the returned Choice finds the same row
    // in openRow.
    rows_ = inventory.archives;
    return Choice{std::move(inventory.archives), *dir_};
}

Result<SourcedArchive> DirectoryArchives::openRow(std::size_t i) {
    ChosenArchive choice;
    // at() throws on an index past the saved rows.
    choice.ref = {*dir_, rows_.at(i).name};
    choice.path = joinPath(*dir_, choice.ref.name);
    VerifiedArchive verified = VELKARO_TRY(verifyArchive(choice));
    return SourcedArchive{choice.ref.name, choice.path, std::move(verified)};
}

Result<SourcedArchive> DirectoryArchives::openNamed(const std::string& archive, std::string& chosen) {
    ChosenArchive choice;
    // This branch never reads dir_, so a path works even when the directory is unresolved.
    if (archive.find('/') != std::string::npos) {
        choice.path = VELKARO_TRY(absolutePath(archive));
        choice.ref = ArchiveRef::at(choice.path);
    } else {
        if (!dir_) return std::unexpected(dir_.error());
        choice.ref = {*dir_, archive};
        choice.path = joinPath(*dir_, archive);
    }
    // Set before verification, so the caller has the name even if verifyArchive fails.
    chosen = choice.ref.name;
    VerifiedArchive verified = VELKARO_TRY(verifyArchive(choice));
    return SourcedArchive{chosen, choice.path, std::move(verified)};
}

}  // namespace velkaro
