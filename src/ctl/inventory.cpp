/*
 * Turns the catalogue of a backup directory into rows for a report. One pass over the entries
 * makes a row for each regular archive file and notes manifests that have no such file beside
 * them. A counter shared by the pass and its helpers pairs each unreadable manifest with its error
 * text, so entries must be visited in order, each once.
 */
#include "ctl/inventory.h"

#include <algorithm>

#include "store/catalogue.h"
#include "store/prune.h"

namespace velkaro {
namespace {

std::string problemOf(const Catalogue& c, const catalogueEntry& e, std::size_t& unreadableSeen) {
    switch (e.manifest) {
        // Takes the next unused error text and moves the counter on, so a second call for the same
        // entry would take another entry's error.
        case ManifestState::unreadable: return "cannot be read: " + c.unreadable[unreadableSeen++].text;
        case ManifestState::undecodable: return "does not decode";
        case ManifestState::namesAnother: return "names another archive";
        case ManifestState::noCreatedAt: return "has no usable created_at";
        default: return {};
    }
}

archiveRow rowOf(const Catalogue& c, std::size_t i, std::size_t& unreadableSeen) {
    const catalogueEntry& e = c.entries[i];
    archiveRow row;
    row.name = c.archiveName(e);
    row.bytes = e.bytes;
    const manifest& record = c.records[i];
    if (e.manifest == ManifestState::missing) {
        row.state = ArchiveState::noManifest;
    } else if (e.manifest != ManifestState::usable) {
        row.state = ArchiveState::badManifest;
        row.problem = problemOf(c, e, unreadableSeen);
    } else {
        row.created = e.created;
        row.manifestBytes = e.manifestBytes;
        // A manifest that records 1000 bytes beside a file of 900 gives sizeMismatch; both sizes
        // stay in the row.
        row.state = e.manifestBytes == e.bytes ? ArchiveState::ok : ArchiveState::sizeMismatch;
    }
    // A manifest without a usable created_at still describes this archive, so its digest counts;
    // one that names another archive does not.
    const bool ofThisArchive =
        e.manifest == ManifestState::usable || e.manifest == ManifestState::noCreatedAt;
    if (ofThisArchive && !record.SHA256.empty()) row.sha256 = record.SHA256;
    return row;
}

}  // namespace

std::string_view stateName(ArchiveState state) {
    switch (state) {
        case ArchiveState::ok: return "ok";
        case ArchiveState::noManifest: return "no-manifest";
        case ArchiveState::badManifest: return "bad-manifest";
        case ArchiveState::sizeMismatch: return "size-mismatch";
    }
    return "ok";
}

Result<Inventory> takeInventory(const std::string& dir, const Instant& now,
                                std::string_view retentionSetting) {
    const Catalogue c = VELKARO_TRY(readCatalogue(dir, true));
    Inventory inv;
    inv.directory = dir;
    inv.now = now;
    if (auto days = retentionDays(retentionSetting)) {
        inv.retentionDays = *days;
    } else {
        // A refused setting does not fail the inventory: the reason is kept and no row is marked
        // expired.
        inv.retentionProblem = days.error().text;
    }

    std::vector<bool> expired(c.entries.size(), false);
    if (inv.retentionDays) {
        for (const std::uint32_t i : expiredEntries(c, now, *inv.retentionDays, 1))
            expired[i] = true;
    }
    std::size_t unreadableSeen = 0;  // unreadable errors come in the entries' name order
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        const catalogueEntry& e = c.entries[i];
        if (e.file == ArchiveFile::regular) {
            inv.archives.push_back(rowOf(c, i, unreadableSeen));
            inv.archives.back().expired = expired[i];
            continue;
        }
        // No row is made here, but the error must still be counted, or later rows would show the
        // wrong text.
        if (e.manifest == ManifestState::unreadable) ++unreadableSeen;
        if (e.manifest != ManifestState::missing)
            inv.orphanManifests.push_back(std::string(c.archiveName(e)) + ".json");
    }
    std::ranges::reverse(inv.archives);
    for (const std::uint32_t i : c.leftovers)
        inv.leftovers.emplace_back(c.listing.name(c.listing.entries[i]));
    return inv;
}

}  // namespace velkaro
