/*
 * Turns environment variables into settings, read afresh at each call so that nothing is cached
 * between steps. An unset variable becomes an empty view, which each function then defaults,
 * compares or validates. The mount path has to be settled first, since the default backup
 * directory is built from it and the containment check compares the two.
 */
#include "config/settings.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "sys/fs.h"
#include "sys/path.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// The view points into the environment's own storage, so callers that hand text out copy it into a
// std::string.
std::string_view envValue(const char* key) {
    const char* value = std::getenv(key);
    return value == nullptr ? std::string_view{} : std::string_view{value};
}

}  // namespace

std::string settingText(const char* key) {
    return std::string(envValue(key));
}

bool allowLocalSetting() {
    return envValue("VELKARO_BACKUP_ALLOW_LOCAL") == "1";
}

bool rolesSetting() {
    return envValue("VELKARO_BACKUP_ROLES") == "1";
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

// The sign is kept aside and applied after the digits, so "+7" gives 7 while "-7" parses and then
// fails the range check, as "0" does.
Result<int> retentionDays(std::string_view value) {
    if (value.empty()) return kDefaultRetentionDays;
    std::size_t i = 0;
    const bool negative = value[0] == '-';
    if (value[0] == '+' || value[0] == '-') i = 1;
    if (i == value.size()) return fail("backup retention must be 1..365 days");
    int days = 0;
    for (; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return fail("backup retention must be 1..365 days");
        // Capping at each step keeps the product within int however long the text: "99999" runs 9,
        // 99, 999, 1000, 1000 and is then refused.
        days = std::min(days * 10 + (value[i] - '0'), 1000);  // past 365 the exact size is moot
    }
    if (negative) days = -days;
    if (days < 1 || days > 365) return fail("backup retention must be 1..365 days");
    return days;
}

Result<int> retentionDaysSetting() {
    return retentionDays(envValue("VELKARO_BACKUP_RETENTION_DAYS"));
}

Result<std::string> instanceName(std::string_view value) {
    const auto alnum = [](char c) {
        return isAsciiDigit(static_cast<unsigned char>(c)) || isAsciiLetter(static_cast<unsigned char>(c));
    };
    const auto plain = [&alnum](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; };
    if (value.empty()) return std::string();
    // The empty case has returned above, so front() has a character to read.
    if (value.size() > 63 || !alnum(value.front()) || !std::ranges::all_of(value, plain))
        return fail(ErrorKind::usage, std::string(kInstanceNameRule));
    return std::string(value);
}

Result<std::string> instanceNameSetting() {
    return instanceName(envValue("VELKARO_INSTANCE_NAME"));
}

std::string databaseUrlSetting() {
    return std::string(envValue("DATABASE_URL"));
}

Result<void> checkBelowMount(const std::string& mountPath, const std::string& backupDir) {
    const std::string rel = relativePath(mountPath, backupDir);
    // Only a whole ".." component counts as leaving the mount, so a directory named "..data"
    // directly below it passes.
    if (rel == "." || rel == ".." || rel.starts_with("../"))
        return fail("backup directory must be below the NFS mount");
    return {};
}

Result<void> prepareBackupDir(const std::string& dir) {
    // The umask can take bits from the mode given here, but not from the chmod that follows.
    VELKARO_TRY(makeDirectories(dir, 0700));
    return changeMode(dir, 0700);
}

}  // namespace velkaro
