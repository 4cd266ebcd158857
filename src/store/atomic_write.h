// Crash-safe whole-file write: `path` holds either what it held before or all of `content`,
// never a part. The content goes to "<path>.tmp" (created exclusively, bits 0600), is flushed,
// closed and renamed onto `path`.
// On success `path` holds exactly `content` with bits 0600 and "<path>.tmp" is gone. On failure
// `path` is unchanged; "<path>.tmp" is removed if this call created it, and left alone if
// something already stood there ("open <path>.tmp: file exists"). The directory itself is not
// flushed: a caller that needs the new name to survive a power failure syncs the directory.
// Errors are the failing call's own: "open|write|sync|close <tmp>: ..." or "rename <tmp> <path>: ...".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sys/error.h"

namespace velkaro {

Result<void> writeAtomic(const std::string& path, std::string_view content);

// The same for a file that other programs read and that is rewritten again and again (a metrics
// file, say): the transient file is "<path>.<6 random characters>", made afresh each time, so
// that a transient left by a killed writer never blocks the next one, and it is set to exactly
// `mode` before the rename, whatever the umask. Errors as above and "chmod <tmp>: ..."; the
// transient is always removed.
Result<void> replaceFile(const std::string& path, std::string_view content, mode_t mode);

}  // namespace velkaro
