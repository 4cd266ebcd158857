// config: what a velkaro-backup run would do with the current environment, computed by the
// run's own settings code, and a warning for every value that the run takes silently in a way
// its author likely did not mean. Reads the environment, the mount table and the command search;
// runs "pg_dump --version" and "pg_restore --version". Changes nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkaro {

struct ToolReport {
    std::string name;                 // "pg_dump", "pg_restore"
    std::optional<std::string> path;  // what the run's command search finds
    std::string version;              // its --version line, "" when it did not say
    std::string problem;              // why it is not found, or why it did not say its version
};

struct ConfigReport {
    std::string mount;      // VELKARO_BACKUP_MOUNT, absolute and clean ("" when it cannot be made so)
    std::string directory;  // VELKARO_BACKUP_DIR, likewise
    bool production = false;
    bool allowLocal = false;
    bool nfsCheckApplies = false;  // production and not allow-local
    std::string nfsCheck;          // what the NFS check says now: "" when it passes, else its error
    bool belowMount = false;
    std::optional<int> retentionDays;        // none when the value is invalid
    std::optional<std::string> databaseUrl;  // without its password; none when the URL is refused
    bool passwordSet = false;                // the URL carries a non-empty password
    ToolReport pgDump;
    ToolReport pgRestore;
    bool roles = false;                   // VELKARO_BACKUP_ROLES is 1: the run keeps its roles file
    std::optional<ToolReport> pgDumpall;  // with `roles`: the tool it needs
    std::vector<std::string> errors;    // each a reason the run would fail on its settings, in its own words
    std::vector<std::string> warnings;  // each "warning: <VARIABLE> ...", one line
};

// The run gets past its settings exactly when `errors` is empty.
ConfigReport inspectConfig();

}  // namespace velkaro
