/*
 * Builds an inventory from a directory's catalogue and derives short texts and totals from it.
 * Both takeInventory forms go through inventoryOf, which marks expired entries, turns each regular
 * archive file into a row, and lists manifests without such a file apart. Making a row consumes
 * the catalogue's record for it, so the catalogue serves one pass. The rows end up in reverse
 * catalogue order, and summarize depends on that order to tell the newest from the oldest.
 */
#include "archives/inventory.h"

#include <algorithm>
#include <utility>

#include "store/catalogue.h"

namespace velkaro {
namespace {

std::string problemOf(const Catalogue& c, const CatalogueEntry& e) {
    switch (e.state) {
        case ManifestState::unreadable:
            // The entry holds only the state; the error text is found by matching the manifest,
            // with a plain phrase if none matches.
            for (const UnreadableManifest& u : c.unreadable) {
                if (u.manifest == e.manifest) return "cannot be read: " + u.error.text;
            }
            return "cannot be read";
        case ManifestState::undecodable: return "does not decode";
        case ManifestState::namesAnother: return "names another archive";
        case ManifestState::noCreatedAt: return "has no usable created_at";
        default: return {};
    }
}

// The row of entry `i`; its manifest's digest is moved out of the catalogue, not copied.
ArchiveRow rowOf(Catalogue& c, std::size_t i) {
    const CatalogueEntry& e = c.entries[i];
    manifest empty;
    // records is either empty or parallel to entries; when empty, a blank local stands in so the
    // code below needs no second case.
    manifest& record = c.records.empty() ? empty : c.records[i];
    ArchiveRow row;
    row.name = c.archiveName(e);
    row.bytes = e.bytes;
    if (e.state == ManifestState::missing) {
        row.state = ArchiveState::noManifest;
    } else if (e.state != ManifestState::usable) {
        row.state = ArchiveState::badManifest;
        row.problem = problemOf(c, e);
    } else {
        row.created = e.created;
        // When the sizes agree, the file's own size is also the manifest's, so no lookup is
        // needed.
        row.manifestBytes = e.sizeMatches ? e.bytes : c.manifestBytesIfMismatched(e).value_or(record.Bytes);
        row.state = e.sizeMatches ? ArchiveState::ok : ArchiveState::sizeMismatch;
    }
    // A manifest without a usable created_at still describes this archive, so its digest is kept
    // though the row is bad-manifest. One that names another archive would lend this row a foreign
    // digest.
    const bool ofThisArchive = e.state == ManifestState::usable || e.state == ManifestState::noCreatedAt;
    if (ofThisArchive && !record.SHA256.empty()) row.sha256 = std::move(record.SHA256);
    record = manifest{};  // its memory serves the rows that follow: the peak stays near the catalogue's
    return row;
}

}  // namespace

std::string_view stateName(ArchiveState state) {
    switch (state) {
        case ArchiveState::ok: return "ok";
        case ArchiveState::noManifest: return "no-manifest";
        case ArchiveState::badManifest: return "bad-manifest";
        case ArchiveState::sizeMismatch: return "size-mismatch";
        case ArchiveState::wrongEncryption: return "wrong-encryption";
        case ArchiveState::unsignedManifest: return "unsigned";
        case ArchiveState::badSignature: return "bad-signature";
    }
    // Reached only by a value outside the enum; with no default above, compilers can warn when a
    // new state lacks a name.
    return "ok";
}

std::string whyNotOk(const ArchiveRow& row) {
    switch (row.state) {
        case ArchiveState::noManifest: return "no manifest";
        case ArchiveState::badManifest: return "manifest " + row.problem;
        case ArchiveState::sizeMismatch:
            return "size differs from the manifest: " + std::to_string(row.bytes) + " bytes, manifest says " +
                   std::to_string(row.manifestBytes);
        default: return std::string(stateName(row.state)) + (row.problem.empty() ? "" : ": " + row.problem);
    }
}

std::vector<std::size_t> twoNewest(std::vector<std::size_t> indices, const std::vector<ArchiveRow>& rows) {
    // Newest first, with a row lacking a date compared as a default Instant. Equal seconds fall
    // back to the lower index, so the result is deterministic: rows created at 50, 90 and 90 give
    // indices 1 and 2.
    std::ranges::sort(indices, [&rows](std::size_t a, std::size_t b) {
        const std::int64_t ca = rows[a].created.value_or(Instant{}).seconds;
        const std::int64_t cb = rows[b].created.value_or(Instant{}).seconds;
        return ca != cb ? ca > cb : a < b;
    });
    if (indices.size() > 2) indices.resize(2);
    return indices;
}

namespace {

// `retention` null: not asked.
Result<Inventory> inventoryOf(const std::string& dir, const Instant& now, const Result<int>* retention,
                              bool withDigests) {
    Catalogue c = VELKARO_TRY(readCatalogue(dir, withDigests));
    Inventory inv;
    inv.directory = dir;
    inv.now = now;
    // Three cases: null leaves both fields unset, a value sets the days, an error is recorded as
    // text without failing the inventory. The test asks whether a value is present, so 0 days
    // still counts as one.
    if (retention != nullptr && *retention) {
        inv.retentionDays = **retention;
    } else if (retention != nullptr) {
        inv.retentionProblem = retention->error().text;
    }

    // Indexed by catalogue position, not by row, since entries without a regular file get no row.
    // Filled before the loop, while rowOf has not yet emptied any records.
    std::vector<bool> expired(c.entries.size(), false);
    if (inv.retentionDays) {
        for (const std::uint32_t i : expiredEntries(c, now, *inv.retentionDays, 1))
            expired[i] = true;
    }
    inv.archives.reserve(c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        const CatalogueEntry& e = c.entries[i];
        if (e.file == ArchiveFile::regular) {
            inv.archives.push_back(rowOf(c, i));
            inv.archives.back().expired = expired[i];
            continue;
        }
        if (e.state != ManifestState::missing)
            inv.orphanManifests.push_back(std::string(c.archiveName(e)) + ".json");
    }
    // Flags were set on the rows themselves, so they move along; orphanManifests keeps catalogue
    // order.
    std::ranges::reverse(inv.archives);
    // Leftovers index the raw listing, not c.entries.
    for (const std::uint32_t i : c.leftovers)
        inv.leftovers.emplace_back(c.listing.name(c.listing.entries[i]));
    return inv;
}

}  // namespace

Result<Inventory> takeInventory(const std::string& dir, const Instant& now, const Result<int>& retention,
                                bool withDigests) {
    return inventoryOf(dir, now, &retention, withDigests);
}

Result<Inventory> takeInventory(const std::string& dir, bool withDigests) {
    // With null retention no row is marked expired, so the default Instant decides nothing.
    return inventoryOf(dir, Instant{}, nullptr, withDigests);
}

// newestOk and oldestOk point into inv.archives, so the summary must not outlive inv or a change
// to that vector.
InventorySummary summarize(const Inventory& inv) {
    InventorySummary s;
    s.archives = inv.archives.size();
    for (const ArchiveRow& row : inv.archives) {
        ++s.byState[static_cast<std::size_t>(row.state)];
        // Bytes and expired count rows of every state; only the two pointers are limited to ok
        // rows.
        s.bytes += row.bytes;
        s.expired += row.expired ? 1 : 0;
        if (row.state != ArchiveState::ok) continue;
        // The first ok row stays as newest while oldest is overwritten to the last: states ok,
        // size-mismatch, ok give rows 0 and 2, and a single ok row is both.
        if (s.newestOk == nullptr) s.newestOk = &row;
        s.oldestOk = &row;
    }
    return s;
}

}  // namespace velkaro
