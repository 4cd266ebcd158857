/*
 * Turns environment variables into the backup run's settings and readies the target directory.
 * Unset and empty variables count alike, so an empty path setting picks its default. The mount
 * path is resolved first, as the default directory and the containment check build on it.
 */
#include "run/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "sys/errno_text.h"
#include "sys/path.h"

namespace velkaro {
namespace {

std::string_view envValue(const char* key) {
    const char* value = std::getenv(key);
    return value == nullptr ? std::string_view{} : std::string_view{value};
}

// Recurses up to the nearest existing ancestor, then creates downwards: for "/a/b" with neither
// present, "/a" is made first, its slash at 0 ending the recursion.
Result<void> makeDirectoryWithParents(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(pathError("mkdir", path, ENOTDIR));
    }
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) VELKARO_TRY(makeDirectoryWithParents(path.substr(0, slash)));
    if (::mkdir(path.c_str(), 0700) != 0) {
        // Saved because the lstat below may overwrite errno.
        const int err = errno;
        // Someone else may have made it at the same moment; that is as good as making it.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(pathError("mkdir", path, err));
    }
    return {};
}

}  // namespace

bool allowLocalSetting() {
    return envValue("VELKARO_BACKUP_ALLOW_LOCAL") == "1";
}

bool productionSetting() {
    return envValue("VELKARO_ENV") == "prod";
}

Result<std::string> mountPathSetting() {
    const std::string_view value = envValue("VELKARO_BACKUP_MOUNT");
    return absolutePath(value.empty() ? std::string_view{"/mnt/dados"} : value);
}

Result<std::string> backupDirSetting(const std::string& mountPath) {
    const std::string_view value = envValue("VELKARO_BACKUP_DIR");
    if (value.empty()) return joinPath(mountPath, "velkaro-backups/control-plane");
    return absolutePath(value);
}

std::string databaseUrlSetting() {
    return std::string(envValue("DATABASE_URL"));
}

Result<void> checkBelowMount(const std::string& mountPath, const std::string& backupDir) {
    const std::string rel = relativePath(mountPath, backupDir);
    // Only a whole leading ".." component counts as outside, so a child named "..x" passes.
    if (rel == "." || rel == ".." || rel.starts_with("../"))
        return fail("backup directory must be below the NFS mount");
    return {};
}

Result<void> prepareBackupDir(const std::string& dir) {
    VELKARO_TRY(makeDirectoryWithParents(dir));
    // The umask can narrow mkdir's mode and an existing directory keeps its old bits, so 0700 is
    // set explicitly.
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(pathError("chmod", dir, errno));
    return {};
}

}  // namespace velkaro
