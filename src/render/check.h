// check's report as a monitoring plugin writes it: one line with its status word and performance
// data, which monitoring systems parse, so nothing in a reason may break its format.
#pragma once

#include <string>
#include <string_view>

#include "ctl/check.h"

namespace velkaro {

// The plugin's service name for the backup directory, and for the remote store (check --remote).
constexpr std::string_view kPluginService = "VELKARO-BACKUP";
constexpr std::string_view kRemotePluginService = "VELKARO-BACKUP-REMOTE";

// "<service> <STATUS> - <text> | <performance data>\n"; with an instance in the options,
// "<service> <STATUS> - <instance>: <text> | ...".
std::string pluginLine(const CheckReport& r, std::string_view service = kPluginService);

// "<service> UNKNOWN - <reason>\n", for a bad option or a directory that cannot be read;
// "<service> UNKNOWN - <instance>: <reason>\n" with an instance.
std::string pluginUnknown(std::string_view reason, std::string_view service = kPluginService,
                          std::string_view instance = {});

}  // namespace velkaro
