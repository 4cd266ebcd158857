// The backup directory as an ArchiveStore: the inventory that store/catalogue reads (the next
// run's retention decides what is expired: it keeps one place fewer, its own new archive taking
// the other), and an archive checked as `verify` checks it (ctl/archive_check.h, pg_restore --list).
#pragma once

#include <string>
#include <utility>

#include "ctl/archive_store.h"

namespace velkaro {

class DirectoryArchives final : public ArchiveStore {
public:
    explicit DirectoryArchives(std::string dir) : dir_(std::move(dir)) {}

    [[nodiscard]] const std::string& dir() const { return dir_; }

    Result<Inventory> inventory(const Instant& now, const Result<int>& retention, bool withDigests) override;
    ArchiveCheck checkOne(const ArchiveRow& row) override;
    Result<EmptyStoreNote> emptyNote() override { return EmptyStoreNote{}; }

private:
    std::string dir_;
};

}  // namespace velkaro
