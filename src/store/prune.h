// Retention: deletes archives older than the retention period, each with its manifest, and
// always keeps the two newest. An archive's age comes from its manifest's created_at alone; an
// archive is a candidate only when "<archive>.json" decodes, names exactly that archive, has a
// created_at that parses and is not after `now`, and the archive itself is a regular file
// (store/catalogue.h reads the directory and takes the decision).
// Nothing else in the directory is touched: transient ".partial" and ".tmp" files, archives that
// are links, directories and all below them stay. Manifests are read through links; pipes,
// sockets and devices named like one are passed over, never opened.
#pragma once

#include <string>

#include "sys/clock.h"
#include "sys/error.h"

namespace velkaro {

// Lists `backupDir`, reads every "cp-*.dump.json" manifest and deletes each expired candidate
// past the two newest: its roles file where one stands, then archive, then manifest, through the
// directory handle that was read, so a link on the way to the directory that changes meanwhile changes
// nothing. An age of exactly the period counts as expired. `days` is the setting as config/settings.h reads
// it. Errors end pruning at once, keeping what was deleted: "open <dir>: ..." or "readdirent <dir>:
// ..."; "open <manifest>: ..." or "read <manifest>: ..." for a manifest that cannot be read
// (nothing deleted then); "remove <path>: ..." for the first failed deletion.
Result<void> prune(const std::string& backupDir, const Instant& now, int days);

}  // namespace velkaro
