// A scratch directory per test, removed with everything in it when the test ends, and the few
// file helpers the store tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace velkaro::testing {

// Creates a uniquely named directory when constructed and deletes the whole tree when destroyed.
// Its path and operator/ yield plain strings, which the free functions below take. Copying is
// deleted, since two owners would remove the same tree.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkaro-store-XXXXXX").string();
        // mkdtemp overwrites the X's in place, hence the mutable buffer. ADD_FAILURE is used
        // because a constructor cannot hold a fatal ASSERT.
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // With an error_code, remove_all reports errors without throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed ASSERT returns from this helper alone; the calling test runs on.
    ASSERT_TRUE(out.good()) << path;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
    struct stat st{};
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// The names directly in `dir`, sorted.
inline std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename());
    return names;
}

}  // namespace velkaro::testing
