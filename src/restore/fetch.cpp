#include "restore/fetch.h"

#include <cerrno>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "sys/fs.h"
#include "sys/path.h"

namespace velkaro {
namespace {

constexpr std::size_t kPiece = 1 << 20;

std::unexpected<Error> taken(const std::string& output) {
    return fail(ErrorKind::usage, output + " already exists: fetch writes only a new file");
}

// Every byte of the verified descriptor from its start: the archive was read through it to be
// verified, so its position is at the end, and a local archive's file is shared with others.
Result<void> copyArchive(const SourcedArchive& archive, const Fd& to, const std::string& toPath) {
    std::vector<std::byte> buf(kPiece);
    std::int64_t done = 0;
    for (;;) {
        const std::size_t n = VELKARO_TRY(readAt(archive.verified.fd, archive.location, buf, done));
        if (n == 0) break;
        VELKARO_TRY(writeAll(to, toPath, {reinterpret_cast<const char*>(buf.data()), n}));
        done += static_cast<std::int64_t>(n);
    }
    if (done != archive.verified.bytes)
        return fail(archive.name + " changed while it was copied (" + std::to_string(done) + " bytes read, " +
                    std::to_string(archive.verified.bytes) + " verified)");
    return {};
}

Result<void> fillAndSync(const SourcedArchive& archive, const Fd& fd, const std::string& path) {
    VELKARO_TRY(changeMode(fd, path, 0600));
    VELKARO_TRY(copyArchive(archive, fd, path));
    return syncFile(fd, path);
}

}  // namespace

Result<FetchResult> fetch(const FetchOptions& options) {
    const std::string output = VELKARO_TRY(absolutePath(options.output));
    const std::size_t slash = output.rfind('/');
    const std::string dir = slash == 0 ? "/" : output.substr(0, slash);
    const std::string base = output.substr(slash + 1);
    if (base.empty()) return fail(ErrorKind::usage, "--output must name a file, not " + options.output);
    // Refused before the archive is read, which may take long; the link below refuses again.
    const Fd dirFd = VELKARO_TRY(openDirectory(dir));
    if (const auto there = lstatPath(output); there)
        return taken(output);
    else if (!isGone(there.error()))
        return std::unexpected(there.error());

    // Made first too: a directory that cannot take the copy is refused before the long part.
    auto unnamed = unnamedFile(dir);
    if (!unnamed && cannotBeUnnamed(unnamed.error()))
        return fail(unnamed.error().text +
                    " (fetch writes its copy unnamed until it is whole: write it to a "
                    "directory on tmpfs, ext4, xfs or btrfs)");
    if (!unnamed) return std::unexpected(unnamed.error());

    std::string chosen;
    const SourcedArchive archive = VELKARO_TRY(options.source.take(chosen));
    VELKARO_TRY(fillAndSync(archive, *unnamed, output));
    if (auto linked = linkNewName(*unnamed, output); !linked) {
        if (linked.error().code == EEXIST) return taken(output);
        return std::unexpected(linked.error());
    }
    VELKARO_TRY(syncFile(dirFd, dir));
    return FetchResult{archive.name, archive.location, options.source.origin, output, archive.verified.bytes};
}

}  // namespace velkaro
