/*
 * Shows what verifying archives found, as a line per archive or one JSON object for the run, and
 * how far a run has come. An archive's outcome is derived from two things, whether it vanished and
 * whether it has problems, and the vanished case takes precedence.
 */
#include "render/verify.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "render/text.h"
#include "sys/text.h"

namespace velkaro {
namespace {

using Json = nlohmann::ordered_json;

const char* resultWord(const ArchiveCheck& c) {
    if (c.gone) return "GONE";
    return c.problems.empty() ? "OK" : "FAIL";
}

}  // namespace

std::string verifyLine(const ArchiveCheck& check) {
    // The line end is added after oneLine, which would otherwise fold it into " / ".
    if (check.gone) return oneLine("GONE " + check.name + ": deleted while it was verified") + "\n";
    if (check.problems.empty())
        return oneLine("OK " + check.name + " (" + std::to_string(check.bytes) + " bytes)") + "\n";
    return oneLine("FAIL " + check.name + ": " + joined(check.problems, "; ")) + "\n";
}

std::string verifyJson(const std::string& where, const std::vector<ArchiveCheck>& checks) {
    Json j;
    j["directory"] = where;
    j["archives"] = Json::array();
    bool allPassed = true;
    for (const ArchiveCheck& c : checks) {
        Json a;
        a["archive"] = c.name;
        a["result"] = resultWord(c);
        a["bytes"] = c.bytes;
        a["problems"] = c.problems;
        j["archives"].push_back(std::move(a));
        // An archive that vanished does not fail the run, and an empty list passes.
        allPassed = allPassed && (c.gone || c.problems.empty());
    }
    j["passed"] = allPassed;
    return compactJson(j) + "\n";
}

std::string progressLine(const VerifyProgress& p) {
    const std::string line = "verify: " + std::to_string(p.archivesDone) + "/" + std::to_string(p.archives) +
                             " archives, " + formatBytes(p.bytesDone) + " of " + formatBytes(p.bytes) + ", ";
    // Nothing is being read: a rate would only fall while pg_restore works on what has been read.
    if (p.reading == 0 && p.waiting > 0)
        return line + (p.depth == CheckDepth::deep ? "waiting for pg_restore to read every data block"
                                                   : "waiting for pg_restore --list");
    // The average since the start, not the current speed: 3 MiB in 2 s shows "1.5 MiB/s". Zero
    // seconds gives a rate of 0 instead of a division by zero.
    const double rate = p.seconds > 0 ? static_cast<double>(p.bytesDone) / p.seconds : 0;
    return line + formatBytes(static_cast<std::int64_t>(rate)) + "/s";
}

}  // namespace velkaro
