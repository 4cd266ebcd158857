// fetch: one verified archive, from the store decrypted, copied to a new file of the operator's
// (mode 0600) for the tools an operator already knows, such as pg_restore --use-list. The copy is
// written to an unnamed file in the output's directory and given its name only once it is whole
// and synced, so a file cut short never stands under the name, and nothing is left anywhere,
// whatever ends the process; a directory whose file system makes no unnamed file is refused.
// Nothing standing at the name is replaced or followed: a file, a directory or a link (a
// dangling one too) there is refused before the archive is read, and again by the link that
// names the copy. The store is not changed.
#pragma once

#include <cstdint>
#include <string>

#include "archives/archive_source.h"
#include "sys/error.h"

namespace velkaro {

struct FetchOptions {
    ArchiveSource source;  // the archive, chosen and verified
    std::string output;    // the new file's path, as given
};

struct FetchResult {
    std::string archive;   // its name
    std::string location;  // its path, or s3://bucket/key of its object
    ArchiveOrigin origin = ArchiveOrigin::local;
    std::string output;  // the new file, absolute
    std::int64_t bytes = 0;
};

// Errors: "<output> already exists: fetch writes only a new file" (kind usage, also when the name
// is taken while the archive is verified), the source's (its verification's among them), a path
// error on the output's directory or file ("open <dir> (unnamed file): operation not supported
// (fetch writes its copy unnamed until it is whole: ...)"), "<name> changed while it was copied
// (<n> bytes read, <m> verified)".
Result<FetchResult> fetch(const FetchOptions& options);

}  // namespace velkaro
