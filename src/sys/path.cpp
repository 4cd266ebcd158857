/*
 * Splits paths into elements, edits the list and joins it again, so repeated and trailing slashes
 * vanish without a rule of their own. The elements are views into the caller's text and must not
 * outlive it, while the joined result is a copy. Only the search for the working directory asks
 * the system.
 */
#include "sys/path.h"

#include <cstdlib>
#include <vector>

#include "sys/fs.h"

namespace velkaro {
namespace {

std::vector<std::string_view> elements(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // In "a//b" the second slash gives an empty span, which is skipped; after "b" start is 5, past
    // the size of 4, and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string joinElements(const std::vector<std::string_view>& parts, bool rooted) {
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> kept;
    for (const std::string_view part : elements(path)) {
        if (part == ".") continue;
        if (part == "..") {
            // A kept ".." cannot be folded away: "../../a" keeps both, while "/../a" becomes "/a".
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!rooted) {
                kept.push_back(part);
            }
            continue;
        }
        kept.push_back(part);
    }
    if (kept.empty()) return rooted ? "/" : ".";
    return joinElements(kept, rooted);
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return cleanPath(b);
    if (b.empty()) return cleanPath(a);
    std::string joined(a);
    joined += '/';
    joined += b;
    return cleanPath(joined);
}

Result<std::string> workingDirectory() {
    const char* pwd = std::getenv("PWD");
    if (pwd != nullptr && pwd[0] == '/') {
        // Device and inode together identify a directory, so a stale $PWD is passed over. A
        // matching one is returned as spelled, symbolic links included.
        const struct stat dot = VELKARO_TRY(statPath("."));
        const auto named = statPath(pwd);
        if (named && named->st_dev == dot.st_dev && named->st_ino == dot.st_ino) return std::string(pwd);
    }
    return currentDirectory();
}

Result<std::string> absolutePath(std::string_view value) {
    if (!value.empty() && value.front() == '/') return cleanPath(value);
    return joinPath(VELKARO_TRY(workingDirectory()), value);
}

std::string relativePath(std::string_view base, std::string_view target) {
    const std::vector<std::string_view> from = elements(base);
    const std::vector<std::string_view> to = elements(target);
    std::size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common])
        ++common;
    // From "/a/b/c" to "/a/d" one element is common, so two ".." come before "d": "../../d".
    std::vector<std::string_view> parts(from.size() - common, "..");
    parts.insert(parts.end(), to.begin() + static_cast<std::ptrdiff_t>(common), to.end());
    if (parts.empty()) return ".";
    return joinElements(parts, false);
}

}  // namespace velkaro
