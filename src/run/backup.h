// The run: one verified backup, start to success line. Reads the environment, resolves and
// prepares the backup directory, creates the archive (and, with VELKARO_BACKUP_ROLES on, the roles
// file beside it), publishes its manifest, prunes, and
// writes "control-plane backup created: <name> (<bytes> bytes)" to standard output.
// On failure returns the failing step's error unchanged, after the clean-ups have run; the
// caller prints it. Nothing already published or deleted is undone.
#pragma once

#include "sys/error.h"

namespace velkaro {

Result<void> backup();

}  // namespace velkaro
