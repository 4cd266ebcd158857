#include "ctl/bucket_archives.h"

#include "ctl/remote_fetch.h"

namespace velkaro {

Result<Inventory> BucketArchives::inventory(const Instant& now, const Result<int>& retention,
                                            bool /*withDigests*/) {
    auto read = readRemoteInventory(objects_, settings_.prefix, trust_, now, retention, 2);
    if (!read) return std::unexpected(withSettingHint(std::move(read).error(), settings_));
    last_ = std::move(*read);
    return last_.inventory;
}

ArchiveCheck BucketArchives::checkOne(const ArchiveRow& row) {
    ArchiveCheck check{.name = row.name, .gone = false, .problems = {}, .bytes = row.bytes};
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

}  // namespace velkaro
