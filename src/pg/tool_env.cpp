/*
 * Copies the process's environment and strikes out a fixed list of variables; the process keeps
 * its own.
 */
#include "pg/tool_env.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "sys/child.h"

namespace velkaro {
namespace {

constexpr std::array<std::string_view, 6> kSecretVariables = {"DATABASE_URL",          "VELKARO_RESTORE_URL",
                                                              "VELKARO_DRILL_URL",     "PGPASSWORD",
                                                              "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"};

}  // namespace

std::vector<std::string> toolEnvironment() {
    std::vector<std::string> env = processEnvironment();
    // The whole name must match: "PGPASSWORD=x" goes, "PGPASSFILE=x" stays. In an entry without
    // "=" the entire text counts as the name.
    std::erase_if(env, [](const std::string& entry) {
        const std::string_view key = std::string_view(entry).substr(0, entry.find('='));
        return std::ranges::find(kSecretVariables, key) != kSecretVariables.end();
    });
    return env;
}

}  // namespace velkaro
