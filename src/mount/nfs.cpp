#include "mount/nfs.h"

#include <string>
#include <utility>

#include "sys/fs.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// Fixed on purpose: the gate must judge the kernel's own view, never a file named by a setting.
constexpr const char* kMountTable = "/proc/self/mountinfo";

// The kernel escapes blanks inside paths, so the first " - " ends the optional fields.
constexpr std::string_view kSeparator = " - ";

bool isNfsType(std::string_view type) {
    return type == "nfs" || type == "nfs4";
}

bool lineNamesNfsMount(std::string_view line, std::string_view mountPath) {
    const std::size_t sep = line.find(kSeparator);
    if (sep == std::string_view::npos) return false;
    const auto head = splitFields(line.substr(0, sep));
    const auto tail = splitFields(line.substr(sep + kSeparator.size()));
    if (head.size() < 5 || tail.empty()) return false;
    return head[4] == mountPath && isNfsType(tail[0]);
}

}  // namespace

Result<void> matchNfsMount(std::string_view mountTable, std::string_view mountPath) {
    std::string_view rest = mountTable;
    for (;;) {
        const std::size_t end = rest.find('\n');
        if (lineNamesNfsMount(rest.substr(0, end), mountPath)) return {};
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return fail("backup mount " + std::string(mountPath) + " is not mounted as NFS");
}

Result<void> nfsMount(const std::string& mountPath) {
    return matchNfsMount(VELKARO_TRY(readWholeFile(kMountTable)), mountPath);
}

}  // namespace velkaro
