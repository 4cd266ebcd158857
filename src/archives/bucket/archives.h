// The bucket as an ArchiveStore: the inventory of archives/bucket/remote_store.h readRemoteInventory under
// the prefix (retention keeps the two newest, as push applies it), an object checked by the
// verification pass of archives/bucket/remote_fetch.h (its stored size and digest, no key needed), and for
// an empty prefix a bounded look at where the bucket holds archives, and a restore's archive
// fetched into a file without a name and verified there (fetchRemoteArchive). A refusal of the
// read-only subcommands that a wrong setting causes names the setting (withSettingHint).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "age/keys.h"
#include "archives/archive_store.h"
#include "archives/bucket/remote_store.h"
#include "config/remote_settings.h"
#include "remote/object_store.h"

namespace velkaro {

// What opening a restore's archive needs beyond reading: the keys that decrypt it, and where the
// file without a name is made.
struct FetchSettings {
    std::vector<age::Identity> identities;
    std::string tempDir;
};

class BucketArchives final : public ArchiveStore {
public:
    // `objects` must outlive this.
    BucketArchives(ObjectStore& objects, RemoteSettings settings, StoreTrust trust, FetchSettings fetch = {})
        : objects_(objects),
          settings_(std::move(settings)),
          trust_(std::move(trust)),
          fetch_(std::move(fetch)) {}

    Result<Inventory> inventory(const Instant& now, const Result<int>& retention, bool withDigests) override;
    ArchiveCheck checkOne(const ArchiveRow& row) override;
    Result<EmptyStoreNote> emptyNote() override;
    [[nodiscard]] ArchiveOrigin origin() const override { return ArchiveOrigin::remote; }

protected:
    // The fetch's tempDir is tried first ("TMPDIR: open <dir> (unnamed file): <reason>"): a full or
    // missing one would otherwise fail every archive in turn. Then the store's listing.
    Result<Choice> rowsForChoice() override;
    // `location` is s3://bucket/key. Errors: fetchRemoteArchive's.
    Result<SourcedArchive> openRow(std::size_t i) override;
    // Errors beyond openRow's: the store's listing, "no archive <name> in s3://...".
    Result<SourcedArchive> openNamed(const std::string& archive, std::string& chosen) override;

private:
    ObjectStore& objects_;
    RemoteSettings settings_;
    StoreTrust trust_;
    FetchSettings fetch_;
    RemoteInventory last_;  // the rows' objects, for checkOne and openRow
};

}  // namespace velkaro
