#include "run/archive.h"

#include <cstdio>
#include <vector>

#include "sys/child.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {

std::string archiveName(const Instant& t, const RandomPart& random) {
    const CivilTime c = toCivilUtc(t);
    char stamp[32];
    (void)std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02u%02u%02uZ", c.year, c.month, c.day, c.hour,
                        c.minute, c.second);
    return "cp-" + std::string(stamp) + "-" + lowerHex(random) + ".dump";
}

Result<NewArchive> createArchive(const std::string& backupDir, const PgTarget& conn, Cleanups& cleanups) {
    const RandomPart random = secureRandomPart("velkaro-backup");
    NewArchive archive;
    archive.name = archiveName(wallClockNow(), random);
    archive.finalPath = joinPath(backupDir, archive.name);
    const std::string partial = archive.finalPath + ".partial";
    cleanups.push([partial] { (void)removePath(partial); });
    // From here a request to stop must not leave the partial file behind: it stops the tool,
    // the clean-ups run, and the process then ends by that signal.
    deferTermination();

    std::vector<std::string> dumpEnv = processEnvironment();
    dumpEnv.push_back("PGPASSWORD=" + conn.password);
    VELKARO_TRY(runTool(
        "pg_dump failed", "pg_dump",
        {"pg_dump", "--format=custom", "--no-owner", "--no-acl", "--file=" + partial, conn.connString},
        dumpEnv));
    VELKARO_TRY(runTool("pg_restore could not parse backup", "pg_restore", {"pg_restore", "--list", partial},
                        processEnvironment()));

    // The partial name is in a directory others may write to: read back only the regular file
    // standing there, never through a link or from a pipe or device.
    Fd fd = VELKARO_TRY(openRegular(partial, true)).fd;
    const CountAndDigest counted = VELKARO_TRY(countAndHash(fd, partial));
    if (counted.bytes == 0) return fail("empty pg_dump archive");
    VELKARO_TRY(syncFile(fd, partial));
    VELKARO_TRY(closeFile(fd, partial));
    VELKARO_TRY(renameOntoFile(partial, archive.finalPath));
    archive.bytes = counted.bytes;
    archive.sha256 = counted.sha256;
    return archive;
}

}  // namespace velkaro
