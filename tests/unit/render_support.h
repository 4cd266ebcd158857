// What the render tests share: an inventory of rows made relative to one fixed now, as a
// store's reading would give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archives/inventory.h"
#include "sys/clock.h"

namespace velkaro::testing {

inline constexpr std::int64_t kNow = 1'800'000'000;
inline constexpr std::int64_t kHour = 3600;

inline ArchiveRow row(std::string name, ArchiveState state, std::optional<std::int64_t> createdAgo) {
    ArchiveRow r;
    r.name = std::move(name);
    r.state = state;
    if (createdAgo) r.created = Instant{kNow - *createdAgo, 0};
    r.bytes = 1000;
    r.manifestBytes = createdAgo ? 1000 : 0;
    return r;
}

inline Inventory inventory(std::vector<ArchiveRow> rows, std::vector<std::string> orphans = {}) {
    Inventory inv;
    inv.directory = "/backups";
    inv.now = Instant{kNow, 0};
    inv.retentionDays = 30;
    inv.archives = std::move(rows);
    inv.orphanManifests = std::move(orphans);
    return inv;
}

}  // namespace velkaro::testing
