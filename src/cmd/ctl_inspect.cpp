// The read-only subcommands: list, verify, check, metrics, config.
#include "cmd/ctl_commands.h"

namespace velkaro {

void addInspectCommands(CLI::App& /*app*/, CtlContext& /*ctx*/) {}

}  // namespace velkaro
