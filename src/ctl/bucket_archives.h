// The bucket as an ArchiveStore: the inventory of ctl/remote_store.h readRemoteInventory under
// the prefix (retention keeps the two newest, as push applies it), an object checked by the
// verification pass of ctl/remote_fetch.h (its stored size and digest, no key needed), and for
// an empty prefix a bounded look at where the bucket holds archives. A refusal that a wrong
// setting causes names the setting (withSettingHint).
#pragma once

#include <string>
#include <utility>

#include "config/remote_settings.h"
#include "ctl/archive_store.h"
#include "ctl/remote_store.h"
#include "remote/object_store.h"

namespace velkaro {

class BucketArchives final : public ArchiveStore {
public:
    // `objects` must outlive this.
    BucketArchives(ObjectStore& objects, RemoteSettings settings, StoreTrust trust)
        : objects_(objects), settings_(std::move(settings)), trust_(std::move(trust)) {}

    Result<Inventory> inventory(const Instant& now, const Result<int>& retention, bool withDigests) override;
    ArchiveCheck checkOne(const ArchiveRow& row) override;
    Result<EmptyStoreNote> emptyNote() override;

private:
    ObjectStore& objects_;
    RemoteSettings settings_;
    StoreTrust trust_;
    RemoteInventory last_;  // the rows' objects, for checkOne
};

}  // namespace velkaro
