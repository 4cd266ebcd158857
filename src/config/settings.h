// The run's settings, read from the environment when the step that needs them runs. Unset and
// empty are the same; no value is trimmed or case-folded. Paths come back absolute and clean.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

namespace velkaro {

// The value of the environment variable `key` as it stands, "" when unset: what the settings
// below are made from, for a report of what a run would make of them.
std::string settingText(const char* key);

// VELKARO_BACKUP_ALLOW_LOCAL is exactly "1".
bool allowLocalSetting();

// VELKARO_BACKUP_ROLES is exactly "1": the run keeps the roles file beside the archive.
bool rolesSetting();

// VELKARO_ENV is exactly "prod".
bool productionSetting();

// VELKARO_BACKUP_MOUNT, default "/mnt/dados", made absolute against the working directory.
Result<std::string> mountPathSetting();

// VELKARO_BACKUP_DIR, default <mount>/velkaro-backups/control-plane, made absolute.
Result<std::string> backupDirSetting(const std::string& mountPath);

constexpr int kDefaultRetentionDays = 14;

// The retention period in days from a value of VELKARO_BACKUP_RETENTION_DAYS: 14 when empty;
// otherwise an optional single '+' or '-', then ASCII digits only (leading zeros allowed),
// numbering 1 to 365. Any other value fails with "backup retention must be 1..365 days".
Result<int> retentionDays(std::string_view value);

// VELKARO_BACKUP_RETENTION_DAYS read now and judged by retentionDays. A run reads it when
// retention runs, so a refused value fails the run only after its backup is published.
Result<int> retentionDaysSetting();

// The name of one database's set of units (the template units' instance, "billing"), from a
// value of VELKARO_INSTANCE_NAME: "" when empty (a host with one database, named nowhere);
// otherwise 1 to 63 ASCII letters, digits, '-', '_' or '.', the first a letter or digit, so that
// it stands as it is in a Prometheus label value, a monitoring line, a file name and a Kubernetes
// name alike. Any other value fails with kInstanceNameRule.
constexpr std::string_view kInstanceNameRule =
    "VELKARO_INSTANCE_NAME must be 1 to 63 ASCII letters, digits, '-', '_' or '.', beginning with a letter "
    "or digit";
Result<std::string> instanceName(std::string_view value);

// VELKARO_INSTANCE_NAME read now and judged by instanceName.
Result<std::string> instanceNameSetting();

// DATABASE_URL as it stands, "" when unset; the URL split judges it.
std::string databaseUrlSetting();

// The directory must lie strictly below the mount, judged on the clean texts alone (no link is
// resolved): "backup directory must be below the NFS mount" otherwise.
Result<void> checkBelowMount(const std::string& mountPath, const std::string& backupDir);

// Creates `dir` and missing parents (0700 less the inherited umask), then sets `dir` itself to
// exactly 0700. Errors: "mkdir <element>: <reason>" ("not a directory" when a non-directory
// stands in the way), "chmod <dir>: <reason>". Parents made before a failure remain.
Result<void> prepareBackupDir(const std::string& dir);

}  // namespace velkaro
