#include "run/backup.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

#include "config/dburl.h"
#include "config/settings.h"
#include "mount/nfs.h"
#include "run/archive.h"
#include "run/roles.h"
#include "store/manifest.h"
#include "store/prune.h"
#include "sys/cleanups.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "sys/signals.h"

namespace velkaro {

Result<void> backup() {
    const bool allowLocal = allowLocalSetting();
    const std::string mountPath = VELKARO_TRY(mountPathSetting());
    // The gate comes before the directory setting is even read: a prod run never looks past it.
    if (productionSetting() && !allowLocal) VELKARO_TRY(nfsMount(mountPath));
    const std::string backupDir = VELKARO_TRY(backupDirSetting(mountPath));
    if (!allowLocal) VELKARO_TRY(checkBelowMount(mountPath, backupDir));
    const PgTarget conn = VELKARO_TRY(pgConnWithoutPassword(databaseUrlSetting()));

    VELKARO_TRY(prepareBackupDir(backupDir));
    setFileCreationMask(077);

    // Runs latest first as the run returns: after the success line, before main's failure line.
    Cleanups cleanups;
    const NewArchive archive = VELKARO_TRY(createArchive(backupDir, conn, cleanups));
    std::optional<KeptFile> roles;
    if (rolesSetting()) {
        auto kept = keepRoles(archive, conn, cleanups);
        if (!kept) {
            // Never published: an archive without the roles file its run was to keep is not left.
            (void)removePath(archive.finalPath);
            return std::unexpected(std::move(kept).error());
        }
        roles = *kept;
    }
    VELKARO_TRY(publishManifest(backupDir, archive.name, archive.finalPath, archive.bytes, archive.sha256,
                                cleanups, roles));
    // Read only now: a refused value fails the run after its backup is published, not before.
    const int retention = VELKARO_TRY(retentionDaysSetting());
    VELKARO_TRY(prune(backupDir, wallClockNow(), retention));
    VELKARO_TRY(checkTermination());  // a run asked to stop does not report success

    // A failed write of the line changes nothing: the backup stands and the status stays 0.
    (void)std::printf("control-plane backup created: %s (%" PRId64 " bytes)\n", archive.name.c_str(),
                      archive.bytes);
    (void)std::fflush(stdout);
    return {};
}

}  // namespace velkaro
