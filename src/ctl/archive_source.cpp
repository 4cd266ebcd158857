#include "ctl/archive_source.h"

#include "config/settings.h"
#include "ctl/archive_check.h"
#include "ctl/backup_dir.h"
#include "ctl/inventory.h"
#include "sys/clock.h"
#include "sys/path.h"
#include "sys/text.h"

namespace velkaro {

Result<ChosenArchive> chooseArchive(const std::optional<std::string>& dirFlag,
                                    const std::optional<std::string>& archive) {
    ChosenArchive chosen;
    if (archive && archive->find('/') != std::string::npos) {
        chosen.path = VELKARO_TRY(absolutePath(*archive));
        chosen.ref = ArchiveRef::at(chosen.path);
        return chosen;
    }
    chosen.ref.dir = VELKARO_TRY(backupDirectory(dirFlag));
    if (archive) {
        chosen.ref.name = *archive;
    } else {
        // Retention's setting decides only what is expired, which the choice does not look at.
        const Inventory inventory =
            VELKARO_TRY(takeInventory(chosen.ref.dir, wallClockNow(), kDefaultRetentionDays));
        for (const ArchiveRow& row : inventory.archives) {
            if (row.state == ArchiveState::ok) {
                chosen.ref.name = row.name;
                break;
            }
        }
        if (chosen.ref.name.empty())
            return fail("no archive in " + chosen.ref.dir + " has a manifest that matches it");
    }
    chosen.path = joinPath(chosen.ref.dir, chosen.ref.name);
    return chosen;
}

Result<VerifiedArchive> verifyArchive(const ChosenArchive& archive) {
    VerifiedArchive verified;
    const ArchiveCheck check =
        checkArchive(archive.ref, CheckDepth::manifest, nullptr, nullptr, nullptr, &verified.fd);
    if (check.gone) return fail("archive " + archive.path + " does not exist");
    verified.bytes = check.bytes;
    if (check.problems.empty()) return verified;
    return fail(ErrorKind::damage,
                archive.ref.name + " does not match its manifest: " + joined(check.problems, "; "));
}

Result<VerifiedChoice> chooseVerifiedArchive(const std::optional<std::string>& dirFlag,
                                             const std::optional<std::string>& archive,
                                             const std::function<void(const std::string&)>& passedOver) {
    if (archive) {
        VerifiedChoice chosen{VELKARO_TRY(chooseArchive(dirFlag, archive)), {}};
        chosen.verified = VELKARO_TRY(verifyArchive(chosen.archive));
        return chosen;
    }
    VerifiedChoice chosen;
    chosen.archive.ref.dir = VELKARO_TRY(backupDirectory(dirFlag));
    const Inventory inventory =
        VELKARO_TRY(takeInventory(chosen.archive.ref.dir, wallClockNow(), kDefaultRetentionDays, false));
    for (const ArchiveRow& row : inventory.archives) {
        chosen.archive.ref.name = row.name;
        chosen.archive.path = joinPath(chosen.archive.ref.dir, row.name);
        std::string why;
        if (row.state == ArchiveState::sizeMismatch) {
            // Said from the listing: an archive whose size is wrong is never read.
            why = "size differs from the manifest: " + std::to_string(row.bytes) + " bytes, manifest says " +
                  std::to_string(row.manifestBytes);
        } else if (row.state == ArchiveState::noManifest) {
            why = "no manifest";
        } else if (row.state == ArchiveState::badManifest) {
            why = "manifest " + row.problem;
        } else if (auto verified = verifyArchive(chosen.archive)) {
            chosen.verified = *std::move(verified);
            return chosen;
        } else {
            why = std::move(verified).error().text;
            // verifyArchive names the archive first; the line names it already.
            const std::string named = row.name + " does not match its manifest: ";
            if (why.starts_with(named)) why.erase(0, named.size());
        }
        if (passedOver) passedOver("passing over " + row.name + ": " + why);
    }
    return fail("no archive in " + chosen.archive.ref.dir + " passes verification");
}

std::string_view originName(ArchiveOrigin origin) {
    return origin == ArchiveOrigin::remote ? "remote" : "local";
}

ArchiveSource localSource(const std::optional<std::string>& dirFlag,
                          const std::optional<std::string>& archive,
                          std::function<void(const std::string&)> passedOver) {
    auto take = [dirFlag, archive,
                 passedOver = std::move(passedOver)](std::string& chosen) -> Result<SourcedArchive> {
        if (!archive && passedOver) {
            VerifiedChoice choice = VELKARO_TRY(chooseVerifiedArchive(dirFlag, archive, passedOver));
            chosen = choice.archive.ref.name;
            return SourcedArchive{chosen, choice.archive.path, std::move(choice.verified)};
        }
        const ChosenArchive choice = VELKARO_TRY(chooseArchive(dirFlag, archive));
        chosen = choice.ref.name;
        VerifiedArchive verified = VELKARO_TRY(verifyArchive(choice));  // never inside the braces below
        return SourcedArchive{chosen, choice.path, std::move(verified)};
    };
    return ArchiveSource{ArchiveOrigin::local, std::move(take)};
}

}  // namespace velkaro
