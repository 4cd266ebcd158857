/*
 * Chooses the archive to restore by walking a store's rows in the order given, and wraps that
 * choice as a callable source. The walk fetches the rows once and then opens them by index, so
 * each index refers to that one fetch.
 */
#include "archives/archive_store.h"

#include <utility>

#include "sys/signals.h"

namespace velkaro {

Result<SourcedArchive> ArchiveStore::openVerified(const std::optional<std::string>& archive,
                                                  const std::function<void(const std::string&)>& passedOver,
                                                  std::string& chosen) {
    if (archive) return openNamed(*archive, chosen);
    const Choice choice = VELKARO_TRY(rowsForChoice());
    for (std::size_t i = 0; i < choice.rows.size(); ++i) {
        const ArchiveRow& row = choice.rows[i];
        if (!passedOver) {
            if (row.state != ArchiveState::ok) continue;
            chosen = row.name;
            return openRow(i);
        }
        std::string why;
        if (row.state != ArchiveState::ok) {
            why = whyNotOk(row);
        } else {
            // If every row is passed over, this keeps the name of the last one tried.
            chosen = row.name;
            auto taken = openRow(i);
            if (taken || taken.error().kind != ErrorKind::damage) return taken;
            // For row "a", "a does not match its manifest: no manifest" is cut down to "no
            // manifest".
            why = std::move(taken).error().text;
            // The error names the archive first; the line names it already.
            for (const std::string& named : {row.name + " does not match its manifest: ", row.name + ": "})
                if (why.starts_with(named)) why.erase(0, named.size());
        }
        // Looked at after each rejected row, so a signal during a long verification does not lead
        // on to an older archive.
        if (terminationSignal() != 0) return fail("stopped by signal");
        passedOver("passing over " + row.name + ": " + why);
    }
    if (!passedOver) return fail("no archive in " + choice.where + " has a manifest that matches it");
    return fail("no archive in " + choice.where + " passes verification");
}

ArchiveSource sourceFrom(std::shared_ptr<ArchiveStore> store, std::optional<std::string> archive,
                         std::function<void(const std::string&)> passedOver) {
    // Read before the capture below moves `store`, which leaves the pointer null.
    const ArchiveOrigin origin = store->origin();
    auto take = [store = std::move(store), archive = std::move(archive), passedOver = std::move(passedOver)](
                    std::string& chosen) { return store->openVerified(archive, passedOver, chosen); };
    return ArchiveSource{origin, std::move(take)};
}

}  // namespace velkaro
