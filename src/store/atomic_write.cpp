#include "store/atomic_write.h"

#include "sys/fs.h"

namespace velkaro {
namespace {

Result<void> fillAndClose(Fd& fd, const std::string& tmp, std::string_view content) {
    VELKARO_TRY(writeAll(fd, tmp, content));
    VELKARO_TRY(syncFile(fd, tmp));
    return closeFile(fd, tmp);
}

// Fills the transient `tmp`, renames it onto `path` and removes it on every way out: it is ours
// from creation on, so after a rename the removal finds nothing, and its own failure would hide
// nothing the caller can act on.
Result<void> publishTransient(Fd& fd, const std::string& tmp, const std::string& path,
                              std::string_view content) {
    Result<void> result = fillAndClose(fd, tmp, content);
    fd.reset();  // after a failed write or sync; closeFile has already let go of it otherwise
    if (result) result = renameOntoFile(tmp, path);
    (void)removePath(tmp);
    return result;
}

}  // namespace

Result<void> writeAtomic(const std::string& path, std::string_view content) {
    const std::string tmp = path + ".tmp";
    Fd fd = VELKARO_TRY(createNewFile(tmp, 0600));
    return publishTransient(fd, tmp, path, content);
}

Result<void> replaceFile(const std::string& path, std::string_view content, mode_t mode) {
    std::string tmp = path + ".XXXXXX";
    Fd fd = VELKARO_TRY(createUniqueFile(tmp));
    if (auto set = changeMode(fd, tmp, mode); !set) {
        fd.reset();
        (void)removePath(tmp);
        return set;
    }
    return publishTransient(fd, tmp, path, content);
}

}  // namespace velkaro
