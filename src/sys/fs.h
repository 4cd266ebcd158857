// One thin wrapper per file-system call. Each failure comes back as the platform's path error:
// "<op> <path>: <reason>" with op one of open, read, write, sync, close, remove, mkdir, chmod,
// stat, lstat, readdirent; a rename names both paths. Interrupted calls are resumed, not failed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"
#include "sys/fd.h"

namespace velkaro {

// Always adds O_CLOEXEC: no descriptor of ours leaks into a child.
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Reads up to `buf.size()` bytes; 0 means end of file.
Result<std::size_t> readSome(const Fd& fd, const std::string& path, std::span<std::byte> buf);

// Writes every byte or fails with the first error.
Result<void> writeAll(const Fd& fd, const std::string& path, std::string_view data);

Result<void> syncFile(const Fd& fd, const std::string& path);             // "sync"
Result<void> closeFile(Fd& fd, const std::string& path);                  // "close"
Result<void> renamePath(const std::string& from, const std::string& to);  // "rename a b"

// renamePath for a source that is not a directory. A directory standing at `to` fails with
// "file exists": the name is taken, which rename(2) reports as EISDIR.
Result<void> renameOntoFile(const std::string& from, const std::string& to);

// Removes a file, or an empty directory; "remove <path>: ..." on failure.
Result<void> removePath(const std::string& path);

// Reads a whole file, following links: "open" and "read" errors on `path`.
Result<std::string> readWholeFile(const std::string& path);

Result<struct stat> statPath(const std::string& path);                // follows links; "stat"
Result<struct stat> lstatPath(const std::string& path);               // does not follow; "lstat"
Result<struct stat> statFile(const Fd& fd, const std::string& path);  // fstat; "stat"

struct DirEntry {
    std::string name;
    unsigned char type;  // d_type of the entry itself (DT_DIR, DT_LNK, DT_REG, DT_UNKNOWN, ...)
};

// Every entry but "." and "..", sorted by name in byte order: "open" or "readdirent" on `dir`.
Result<std::vector<DirEntry>> listDirectory(const std::string& dir);

}  // namespace velkaro
