// Feeds arbitrary bytes to the lexical path helpers and traps when a cleaned path is not clean,
// when cleaning changes what a path means, or when the relative path between two directories
// does not lead from the one to the other. The input up to its first NUL byte is also taken as a
// base directory, and the rest as a target, for the relative path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/path.h"

namespace {

using velkaro::cleanPath;
using velkaro::joinPath;
using velkaro::relativePath;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::vector<std::string_view> elements(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

void checkClean(std::string_view in, const std::string& c) {
    const bool absolute = !in.empty() && in.front() == '/';
    check(!c.empty());
    check(cleanPath(c) == c);
    check(c.find("//") == std::string::npos);
    check(c == "/" || c.back() != '/');
    check((c.front() == '/') == absolute);
    // No "." element except the whole path "."; ".." only as a leading run of a relative path.
    const std::vector<std::string_view> parts = elements(c);
    bool leading = true;
    for (const std::string_view part : parts) {
        check(part != "." || c == ".");
        if (part == "..") {
            check(!absolute && leading);
        } else {
            leading = false;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::string c = cleanPath(in);
    checkClean(in, c);

    // What the path means does not change: a trailing "/" or "/.", an element that comes and
    // goes, or a root put in front, treat the path and its cleaned form alike.
    if (!in.empty()) {
        check(cleanPath(in + "/") == c);
        check(cleanPath(in + "/.") == c);
        check(cleanPath(in + "/x/..") == c);
    }
    check(cleanPath("/" + in) == cleanPath("/" + c));

    // Joining is cleaning the two with one "/" between them.
    const std::size_t cut = in.find('\0');
    const std::string_view head = std::string_view(in).substr(0, cut);
    const std::string_view tail =
        cut == std::string::npos ? std::string_view{} : std::string_view(in).substr(cut + 1);
    if (!head.empty() && !tail.empty()) {
        check(joinPath(head, tail) == cleanPath(std::string(head) + "/" + std::string(tail)));
    }

    // The relative path from one clean absolute directory to another leads there, and says
    // "strictly below" exactly when the target starts with the base and a "/".
    const std::string base = cleanPath("/" + std::string(head));
    const std::string target = cleanPath("/" + std::string(tail));
    const std::string rel = relativePath(base, target);
    check(!rel.empty() && rel.front() != '/' && cleanPath(rel) == rel);
    check(joinPath(base, rel) == target);
    check((rel == ".") == (base == target));
    const bool below = rel != "." && rel != ".." && !rel.starts_with("../");
    const std::string prefix = base == "/" ? "/" : base + "/";
    check(below == (target != base && target.starts_with(prefix)));
    return 0;
}
