/*
 * Lists, checks and opens the archives that one prefix of an object store holds. A listing fills
 * last_, in which row i and object i describe the same archive; checking, the empty-store note and
 * opening by index all work from that snapshot, so a listing has to come before them. Opening by
 * name takes a fresh listing itself. Reading and verifying the bytes is left to readStoredObject
 * and fetchRemoteArchive.
 */
#include "archives/bucket/archives.h"

#include "archives/bucket/remote_fetch.h"
#include "sys/fs.h"

namespace velkaro {

Result<Inventory> BucketArchives::inventory(const Instant& now, const Result<RetentionRule>& retention,
                                            bool /*withDigests*/) {
    // last_ is replaced after a successful read, so a failed listing leaves the previous snapshot
    // in place.
    auto read = readRemoteInventory(objects_, settings_.prefix, trust_, now, retention, 2);
    if (!read) return std::unexpected(withSettingHint(std::move(read).error(), settings_));
    last_ = std::move(*read);
    return last_.inventory;
}

ArchiveCheck BucketArchives::checkOne(const ArchiveRow& row) {
    ArchiveCheck check{.name = row.name, .gone = false, .problems = {}, .bytes = row.bytes};
    // The position is needed, not just the row: it selects the matching entry of last_.objects.
    for (std::size_t i = 0; i < last_.inventory.archives.size(); ++i) {
        if (last_.inventory.archives[i].name != row.name) continue;
        if (row.state != ArchiveState::ok) {
            check.problems.push_back(whyNotOk(row));
            return check;
        }
        // At this depth nothing is decrypted, so the empty identity list is not consulted and no
        // plain sink is needed.
        const StoredRead read =
            readStoredObject(objects_, last_.objects[i], trust_, {}, ReadDepth::stored, nullptr);
        if (read.failure) check.problems.push_back(read.failure->text);
        for (const StoredProblem& problem : read.problems)
            check.problems.push_back(describe(problem));
        return check;
    }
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

Result<ArchiveStore::Choice> BucketArchives::rowsForChoice() {
    if (auto probe = anonymousFile(fetch_.tempDir); !probe)
        return std::unexpected(wrap("TMPDIR", std::move(probe).error()));
    last_ = VELKARO_TRY(readRemoteInventory(objects_, settings_.prefix, trust_));
    return Choice{last_.inventory.archives, last_.inventory.directory};
}

Result<SourcedArchive> BucketArchives::openRow(std::size_t i) {
    // at() throws on an index past the snapshot, so i must come from the rows that rowsForChoice
    // last returned.
    const ArchiveRow& row = last_.inventory.archives.at(i);
    const RemoteObjectRow& object = last_.objects.at(i);
    VerifiedArchive verified =
        VELKARO_TRY(fetchRemoteArchive(objects_, row, object, trust_, fetch_.identities, fetch_.tempDir));
    return SourcedArchive{row.name, objects_.displayName(object.objectKey), std::move(verified)};
}

Result<SourcedArchive> BucketArchives::openNamed(const std::string& archive, std::string& chosen) {
    const Choice choice = VELKARO_TRY(rowsForChoice());
    for (std::size_t i = 0; i < choice.rows.size(); ++i) {
        if (choice.rows[i].name != archive) continue;
        // Set before the fetch: the caller has the name even when openRow then fails, while an
        // unknown name leaves chosen untouched.
        chosen = archive;
        return openRow(i);
    }
    return fail("no archive " + archive + " in " + choice.where);
}

}  // namespace velkaro
