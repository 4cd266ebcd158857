// The progress line of a long restore or drill, fitted to the terminal it is shown on.
#pragma once

#include <string>
#include <string_view>

#include "restore/progress.h"

namespace velkaro {

// "restore: restoring, 1m05s: processing data for table "public.clusters"" (no line end): the
// command, its phase, the time since it began and pg_restore's latest line, on one line and cut
// to fit `columns` - 1 (so that the terminal never wraps it) without splitting a UTF-8 character.
std::string restoreProgressLine(std::string_view command, const RestoreProgress& p, int columns);

}  // namespace velkaro
