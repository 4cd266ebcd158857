#include "store/atomic_write.h"

#include <fcntl.h>

#include "sys/fs.h"

namespace velkaro {
namespace {

Result<void> fillAndClose(Fd& fd, const std::string& tmp, std::string_view content) {
    VELKARO_TRY(writeAll(fd, tmp, content));
    VELKARO_TRY(syncFile(fd, tmp));
    return closeFile(fd, tmp);
}

}  // namespace

Result<void> writeAtomic(const std::string& path, std::string_view content, mode_t mode) {
    const std::string tmp = path + ".tmp";
    // O_EXCL refuses anything standing at the name, a dangling link included, and follows none.
    Fd fd = VELKARO_TRY(openFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));

    // The umask may have taken bits that readers of a wider mode need (a 077 one under systemd).
    Result<void> result = mode == 0600 ? Result<void>() : changeFileMode(fd, tmp, mode);
    if (result) result = fillAndClose(fd, tmp, content);
    fd.reset();  // after a failed write or sync; closeFile has already let go of it otherwise
    if (result) result = renameOntoFile(tmp, path);
    // The file is ours from creation on, so every way out removes it; after a rename it finds
    // nothing, and its own failure would hide nothing the caller can act on.
    (void)removePath(tmp);
    return result;
}

}  // namespace velkaro
