// The subcommands that talk to a server: restore, drill.
#include "cmd/ctl_commands.h"

namespace velkaro {

void addRestoreCommands(CLI::App& /*app*/, CtlContext& /*ctx*/) {}

}  // namespace velkaro
