// The backup directory that the companion command works on.
#pragma once

#include <optional>
#include <string>

#include "sys/error.h"

namespace velkaro {

// `dirFlag` made absolute and clean the way velkaro-backup makes its paths (a relative value is
// taken from the working directory); without it, the directory velkaro-backup resolves from
// VELKARO_BACKUP_MOUNT and VELKARO_BACKUP_DIR with the same defaults, so that one environment
// file serves both commands. Nothing is created or checked on disk.
Result<std::string> backupDirectory(const std::optional<std::string>& dirFlag);

}  // namespace velkaro
