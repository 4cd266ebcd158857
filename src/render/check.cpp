/*
 * Turns a check report, or a bare failure reason, into the line a monitoring plugin prints. Text
 * from outside goes through oneLine and has each '|' swapped for '/' before the fixed parts are
 * added, so the only '|' left in pluginLine's text is the separator it writes itself.
 */
#include "render/check.h"

#include <algorithm>

#include "render/text.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// A switch, so that a new status or state cannot go without its word (-Wswitch).
std::string_view statusWord(PluginStatus status) {
    switch (status) {
        case PluginStatus::ok: return "OK";
        case PluginStatus::warning: return "WARNING";
        case PluginStatus::critical: return "CRITICAL";
        case PluginStatus::unknown: return "UNKNOWN";
    }
    // Reached by a value outside the enumerators, which a cast can produce. A default label in its
    // place would silence the -Wswitch warning.
    return "UNKNOWN";
}

}  // namespace

std::string pluginLine(const CheckReport& r, std::string_view service) {
    std::string text = r.problems.empty() ? r.summary : joined(r.problems, "; ") + "; " + r.summary;
    if (!r.options.instance.empty()) text = r.options.instance + ": " + text;
    std::ranges::replace(text, '|', '/');  // a '|' would start the performance data
    std::string line =
        std::string(service) + " " + std::string(statusWord(r.status)) + " - " + oneLine(text) + " | ";
    if (r.newestAge)
        line += "newest_age=" + std::to_string(*r.newestAge) + "s;" + std::to_string(r.options.warningAge) +
                ";" + std::to_string(r.options.criticalAge) + " ";
    // A trailing colon makes a threshold a minimum: with minArchives 3 and two good archives this
    // gives "archives=2;3:;1:", a warning below 3 and critical below 1.
    line += "archives=" + std::to_string(r.okArchives) + ";" + std::to_string(r.options.minArchives) +
            ":;1: bytes=" + std::to_string(r.bytes) + "B\n";
    return line;
}

std::string pluginUnknown(std::string_view reason, std::string_view service, std::string_view instance) {
    std::string text =
        instance.empty() ? oneLine(reason) : oneLine(std::string(instance) + ": " + std::string(reason));
    std::ranges::replace(text, '|', '/');
    return std::string(service) + " UNKNOWN - " + text + "\n";
}

}  // namespace velkaro
