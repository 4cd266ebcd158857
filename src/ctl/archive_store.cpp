/*
 * Wraps a store in an ArchiveSource whose callback shares ownership of it, so the store lives as
 * long as the callback.
 */
#include "ctl/archive_store.h"

#include <utility>

namespace velkaro {

ArchiveSource sourceFrom(std::shared_ptr<ArchiveStore> store, std::optional<std::string> archive,
                         std::function<void(const std::string&)> passedOver) {
    // Read before the capture below moves `store` away and leaves it null.
    const ArchiveOrigin origin = store->origin();
    auto take = [store = std::move(store), archive = std::move(archive), passedOver = std::move(passedOver)](
                    std::string& chosen) { return store->openVerified(archive, passedOver, chosen); };
    return ArchiveSource{origin, std::move(take)};
}

}  // namespace velkaro
