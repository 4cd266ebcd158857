// The backup directory as an ArchiveStore: the inventory that store/catalogue reads (the next
// run's retention decides what is expired: it keeps one place fewer, its own new archive taking
// the other), an archive checked as `verify` checks it (archives/archive_check.h, pg_restore --list),
// and a restore's archive verified in place (verifyArchive), read through the descriptor it hashed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "archives/archive_store.h"

namespace velkaro {

class DirectoryArchives final : public ArchiveStore {
public:
    explicit DirectoryArchives(std::string dir) : dir_(std::move(dir)) {}
    // A directory its settings do not resolve: every read fails with `unresolved`, but a restore
    // of an archive named by its path, which needs no backup directory.
    explicit DirectoryArchives(Error unresolved) : dir_(std::unexpected(std::move(unresolved))) {}

    Result<Inventory> inventory(const Instant& now, const Result<RetentionRule>& retention,
                                bool withDigests) override;
    ArchiveCheck checkOne(const ArchiveRow& row) override;
    Result<EmptyStoreNote> emptyNote() override { return EmptyStoreNote{}; }
    [[nodiscard]] ArchiveOrigin origin() const override { return ArchiveOrigin::local; }

protected:
    Result<Choice> rowsForChoice() override;
    Result<SourcedArchive> openRow(std::size_t i) override;
    // `archive` is a path when it holds a "/" (made absolute against the working directory), else
    // a name in the directory; "archive <path> does not exist" when it is not there.
    Result<SourcedArchive> openNamed(const std::string& archive, std::string& chosen) override;

private:
    Result<std::string> dir_;
    std::vector<ArchiveRow> rows_;  // of the last rowsForChoice
};

}  // namespace velkaro
