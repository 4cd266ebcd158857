/*
 * Runs a manifest-depth check, so without pg_restore, and turns its outcome into either an open
 * descriptor or one error.
 */
#include "archives/archive_source.h"

#include "archives/archive_check.h"
#include "sys/text.h"

namespace velkaro {

Result<VerifiedArchive> verifyArchive(const ChosenArchive& archive) {
    VerifiedArchive verified;
    const ArchiveCheck check = checkArchive(archive.ref, CheckDepth::manifest, nullptr, nullptr, nullptr,
                                            &verified.fd, &verified.roles);
    // Must come before the test for no problems: a gone archive has its problems cleared, so it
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
