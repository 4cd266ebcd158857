#include "ctl/archive_source.h"

#include "config/settings.h"
#include "ctl/archive_check.h"
#include "ctl/backup_dir.h"
#include "ctl/inventory.h"
#include "sys/clock.h"
#include "sys/path.h"

namespace velkaro {

Result<chosenArchive> chooseArchive(const std::optional<std::string>& dirFlag,
                                    const std::optional<std::string>& archive) {
    chosenArchive chosen;
    if (archive && archive->find('/') != std::string::npos) {
        chosen.path = VELKARO_TRY(absolutePath(*archive));
        const std::size_t slash = chosen.path.rfind('/');
        chosen.dir = slash == 0 ? "/" : chosen.path.substr(0, slash);
        chosen.name = chosen.path.substr(slash + 1);
        return chosen;
    }
    chosen.dir = VELKARO_TRY(backupDirectory(dirFlag));
    if (archive) {
        chosen.name = *archive;
    } else {
        // Retention's setting decides only what is expired, which the choice does not look at.
        const Inventory inventory =
            VELKARO_TRY(takeInventory(chosen.dir, wallClockNow(), kDefaultRetentionDays));
        for (const archiveRow& row : inventory.archives) {
            if (row.state == ArchiveState::ok) {
                chosen.name = row.name;
                break;
            }
        }
        if (chosen.name.empty())
            return fail("no archive in " + chosen.dir + " has a manifest that matches it");
    }
    chosen.path = joinPath(chosen.dir, chosen.name);
    return chosen;
}

Result<std::int64_t> verifyArchive(const chosenArchive& archive) {
    const archiveCheck check = checkArchive(archive.dir, archive.name, CheckDepth::manifest);
    if (check.gone) return fail("archive " + archive.path + " does not exist");
    if (check.problems.empty()) return check.bytes;
    std::string text = archive.name + " does not match its manifest: ";
    for (std::size_t i = 0; i < check.problems.size(); ++i)
        text += (i == 0 ? "" : "; ") + check.problems[i];
    return fail(std::move(text));
}

}  // namespace velkaro
