/*
 * Turns the findings of an archive check into one result, either the verified archive or a single
 * error, and names an archive's origin for reports.
 */
#include "ctl/archive_source.h"

#include "config/settings.h"
#include "ctl/archive_check.h"
#include "ctl/backup_dir.h"
#include "ctl/inventory.h"
#include "sys/clock.h"
#include "sys/path.h"
#include "sys/text.h"

namespace velkaro {

Result<VerifiedArchive> verifyArchive(const ChosenArchive& archive) {
    VerifiedArchive verified;
    const ArchiveCheck check = checkArchive(archive.ref, CheckDepth::manifest, nullptr, nullptr, nullptr,
                                            &verified.fd, &verified.roles);
    // Must come before the test for an empty problem list: a vanished archive has no problems and
    // would otherwise pass as verified.
    if (check.gone) return fail("archive " + archive.path + " does not exist");
    verified.bytes = check.bytes;
    if (check.problems.empty()) return verified;
    return fail(ErrorKind::damage,
                archive.ref.name + " does not match its manifest: " + joined(check.problems, "; "));
}

std::string_view originName(ArchiveOrigin origin) {
    return origin == ArchiveOrigin::remote ? "remote" : "local";
}

}  // namespace velkaro
