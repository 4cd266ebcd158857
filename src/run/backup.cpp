#include "run/backup.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "mount/nfs.h"
#include "run/archive.h"
#include "run/dburl.h"
#include "run/settings.h"
#include "store/manifest.h"
#include "store/prune.h"
#include "sys/cleanups.h"
#include "sys/clock.h"
#include "sys/signals.h"

namespace velkaro {

Result<void> backup() {
    const bool allowLocal = allowLocalSetting();
    auto mountPath = mountPathSetting();
    if (!mountPath) return std::unexpected(mountPath.error());
    // The gate comes before the directory setting is even read: a prod run never looks past it.
    if (productionSetting() && !allowLocal) VELKARO_TRY(nfsMount(*mountPath));

    auto backupDir = backupDirSetting(*mountPath);
    if (!backupDir) return std::unexpected(backupDir.error());
    if (!allowLocal) VELKARO_TRY(checkBelowMount(*mountPath, *backupDir));

    auto conn = pgConnWithoutPassword(databaseUrlSetting());
    if (!conn) return std::unexpected(conn.error());

    VELKARO_TRY(prepareBackupDir(*backupDir));
    ::umask(077);

    // Runs latest first as the run returns: after the success line, before main's failure line.
    Cleanups cleanups;
    auto archive = createArchive(*backupDir, *conn, cleanups);
    if (!archive) return std::unexpected(archive.error());
    VELKARO_TRY(publishManifest(*backupDir, archive->name, archive->finalPath, archive->bytes,
                                archive->sha256, cleanups));
    VELKARO_TRY(prune(*backupDir, wallClockNow()));
    VELKARO_TRY(checkTermination());  // a run asked to stop does not report success

    // A failed write of the line changes nothing: the backup stands and the status stays 0.
    (void)std::printf("control-plane backup created: %s (%" PRId64 " bytes)\n", archive->name.c_str(),
                      archive->bytes);
    (void)std::fflush(stdout);
    return {};
}

}  // namespace velkaro
