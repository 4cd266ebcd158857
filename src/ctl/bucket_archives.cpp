/*
 * Serves the archives a bucket holds under one prefix: lists them, checks one by reading its
 * object, searches the bucket when the prefix is empty, and opens a verified one. inventory()
 * keeps its listing in last_, which checkOne() and emptyNote() read, so it must run before them.
 * openVerified() takes a listing of its own and leaves last_ alone. In both listings archives[i]
 * and objects[i] belong to the same archive, and the lookups rely on that pairing.
 */
#include "ctl/bucket_archives.h"

#include "ctl/remote_fetch.h"
#include "sys/fs.h"
#include "sys/signals.h"

namespace velkaro {

Result<Inventory> BucketArchives::inventory(const Instant& now, const Result<RetentionRule>& retention,
                                            bool /*withDigests*/) {
    auto read = readRemoteInventory(objects_, settings_.prefix, trust_, now, retention, 2);
    if (!read) return std::unexpected(withSettingHint(std::move(read).error(), settings_));
    // Replaced only after a successful read: when one fails, checkOne() still works from the
    // listing before it.
    last_ = std::move(*read);
    return last_.inventory;
}

ArchiveCheck BucketArchives::checkOne(const ArchiveRow& row) {
    ArchiveCheck check{.name = row.name, .gone = false, .problems = {}, .bytes = row.bytes};
    // Matched by name, because the caller's row carries no index and the index is what leads to
    // the object.
    for (std::size_t i = 0; i < last_.inventory.archives.size(); ++i) {
        if (last_.inventory.archives[i].name != row.name) continue;
        if (row.state != ArchiveState::ok) {
            check.problems.push_back(std::string(stateName(row.state)) +
                                     (row.problem.empty() ? "" : ": " + row.problem));
            return check;
        }
        const StoredRead read =
            readStoredObject(objects_, last_.objects[i], trust_, {}, ReadDepth::stored, nullptr);
        if (read.failure) check.problems.push_back(read.failure->text);
        for (const StoredProblem& problem : read.problems)
            check.problems.push_back(describe(problem));
        return check;
    }
    // Also the answer when inventory() has not filled last_ yet. gone stays false, so
    // judgeBackups() counts this as a failed verification, which is critical, and not as a
    // deletion.
    check.problems.emplace_back("not in the store's inventory");
    return check;
}

Result<EmptyStoreNote> BucketArchives::emptyNote() {
    const std::string& where = last_.inventory.directory;
    auto elsewhere = findArchivePrefixes(objects_);
    if (!elsewhere)
        return std::unexpected(
            wrap(where + " holds no archive; looking elsewhere in the bucket", elsewhere.error()));
    return EmptyStoreNote{.text = emptyPrefixNote(where, *elsewhere, kPrefixSearchPages),
                          .elsewhere = !elsewhere->found.empty()};
}

Result<SourcedArchive> BucketArchives::openVerified(const std::optional<std::string>& archive,
                                                    const std::function<void(const std::string&)>& passedOver,
                                                    std::string& chosen) {
    // Before the listing: a full or missing TMPDIR would otherwise fail every archive in turn.
    if (auto probe = anonymousFile(fetch_.tempDir); !probe)
        return std::unexpected(wrap("TMPDIR", std::move(probe).error()));
    const RemoteInventory store = VELKARO_TRY(readRemoteInventory(objects_, settings_.prefix, trust_));
    const std::string& where = store.inventory.directory;
    const auto fetch = [&](std::size_t i) -> Result<SourcedArchive> {
        // Set before the fetch, so that the caller has the name even when the fetch fails.
        chosen = store.inventory.archives[i].name;
        VerifiedArchive verified =
            VELKARO_TRY(fetchRemoteArchive(objects_, store.inventory.archives[i], store.objects[i], trust_,
                                           fetch_.identities, fetch_.tempDir));
        return SourcedArchive{chosen, objects_.displayName(store.objects[i].objectKey), std::move(verified)};
    };
    for (std::size_t i = 0; i < store.inventory.archives.size(); ++i) {
        const ArchiveRow& row = store.inventory.archives[i];
        if (archive) {
            // A named archive is fetched whatever its state, and the result is final.
            if (row.name == *archive) return fetch(i);
            continue;
        }
        if (!passedOver) {
            // Without passedOver the first ok row is the only one tried; its failure is returned,
            // not skipped.
            if (row.state == ArchiveState::ok) return fetch(i);
            continue;
        }
        std::string why;
        if (row.state != ArchiveState::ok) {
            why = std::string(stateName(row.state)) + (row.problem.empty() ? "" : ": " + row.problem);
        } else if (auto taken = fetch(i); taken || taken.error().kind != ErrorKind::damage) {
            // Taken, or a failure that proves nothing about the archive (a key that does not fit:
            // an older copy it opens would be older data restored as the newest; this machine's
            // TMPDIR, which no other archive would pass either).
            return taken;
        } else {
            // Still the result of the fetch above, here a damage error: for a row named a, "a: bad
            // digest" becomes "bad digest".
            why = std::move(taken).error().text;
            // The error names the archive first; the line names it already.
            for (const std::string& named : {row.name + " does not match its manifest: ", row.name + ": "})
                if (why.starts_with(named)) why.erase(0, named.size());
        }
        // Checked before the report, so that a signal arriving during a fetch ends the search
        // instead of moving it on to the next archive.
        if (terminationSignal() != 0) return fail("stopped by signal");
        passedOver("passing over " + row.name + ": " + why);
    }
    if (archive) return fail("no archive " + *archive + " in " + where);
    if (!passedOver) return fail("no archive in " + where + " has a manifest that matches it");
    return fail("no archive in " + where + " passes verification");
}

}  // namespace velkaro
