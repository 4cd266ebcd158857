// The roles file of a run with VELKARO_BACKUP_ROLES on (store/roles_file.h): written beside the
// archive just made, crash-safely, before the manifest that covers it. The roles kept are those
// the database names (its owner, every owner and grantee the server records for its objects,
// default privileges included) and the groups they are members of, as pg_dumpall writes them
// without passwords; the privileges are pg_dump's definitions with owners and grants. Both tools
// read only what a role without SUPERUSER may read, so the backup role needs no more grants.
// On success "<archive>.roles" stands complete (bits 0600) and its size and digest are returned.
// On failure the error names the step ("roles file: connect: ...", "roles file: read the roles the
// database names: ...", "pg_dumpall failed: ...", "pg_dump
// of the privileges failed: ..." or a path error), and the tools' partial files are removed by
// the clean-ups registered here.
#pragma once

#include "config/dburl.h"
#include "run/archive.h"
#include "store/manifest.h"
#include "sys/cleanups.h"
#include "sys/error.h"

namespace velkaro {

Result<KeptFile> keepRoles(const NewArchive& archive, const PgTarget& conn, Cleanups& cleanups);

}  // namespace velkaro
