#include "render/progress.h"

#include <algorithm>
#include <cstdint>

#include "ctl/check.h"
#include "render/text.h"

namespace velkaro {

std::string restoreProgressLine(std::string_view command, const RestoreProgress& p, int columns) {
    std::string line = std::string(command) + ": " + std::string(p.phase) + ", " +
                       formatDuration(static_cast<std::int64_t>(p.seconds));
    if (!p.latest.empty()) line += ": " + oneLine(p.latest);
    const std::size_t room = static_cast<std::size_t>(std::max(columns - 1, 1));
    // Counted in characters, as a terminal shows them; a wide one would only cut it shorter.
    std::size_t characters = 0;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if ((static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) continue;  // inside a character
        if (++characters > room) {
            line.resize(at);
            break;
        }
    }
    return line;
}

}  // namespace velkaro
