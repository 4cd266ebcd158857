// An archive named as one value: the directory it stands in, as given, and its file name there.
// Files are opened relative to the directory; `path()` is how messages name the archive.
#pragma once

#include <string>
#include <string_view>

namespace velkaro {

// `name` in `dir` as messages name it: "/name" in the root, else "dir/name"; nothing is cleaned.
inline std::string pathIn(std::string_view dir, std::string_view name) {
    std::string path = dir == "/" ? std::string() : std::string(dir);
    path += '/';
    path += name;
    return path;
}

struct ArchiveRef {
    std::string dir;
    std::string name;  // holds no '/'

    [[nodiscard]] std::string path() const { return pathIn(dir, name); }

    // The directory and name of an absolute path: "/a/b" is "/a" and "b", "/b" is "/" and "b".
    static ArchiveRef at(std::string_view absolutePath) {
        const std::size_t slash = absolutePath.rfind('/');
        return {slash == 0 ? "/" : std::string(absolutePath.substr(0, slash)),
                std::string(absolutePath.substr(slash + 1))};
    }
};

}  // namespace velkaro
