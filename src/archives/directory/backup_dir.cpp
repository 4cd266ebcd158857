/*
 * Picks the backup directory: a given flag wins outright, and the mount setting is read only
 * without one.
 */
#include "archives/directory/backup_dir.h"

#include "config/settings.h"
#include "sys/path.h"

namespace velkaro {

Result<std::string> backupDirectory(const std::optional<std::string>& dirFlag) {
    if (dirFlag) return absolutePath(*dirFlag);
    return backupDirSetting(VELKARO_TRY(mountPathSetting()));
}

}  // namespace velkaro
