// config's report, and with --connect the server's, as "name: value" lines for people or one JSON
// object for programs. Nothing here prints.
#pragma once

#include <string>

#include "ctl/config.h"
#include "ctl/preflight.h"

namespace velkaro {

// config: one "name: value" line per setting, then the errors ("error: ...") and warnings.
// With `server` (config --connect), its lines after the settings' and each blocker as an error.
std::string configText(const ConfigReport& r, const ServerReport* server = nullptr);

// config --json: one object, on one line; with `server`, a "connect" member too, and "would_run"
// is false when it has a blocker.
std::string configJson(const ConfigReport& r, const ServerReport* server = nullptr);

}  // namespace velkaro
