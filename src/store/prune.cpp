#include "store/prune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "store/manifest_json.h"
#include "store/rfc3339.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace velkaro {
namespace {

constexpr std::string_view kPrefix = "cp-";
constexpr std::string_view kSuffix = ".dump.json";
constexpr std::size_t kJson = 5;  // ".json"

struct archive {
    Instant created;
    std::uint32_t entry;  // index into the listing, which holds the manifest's name
};

bool isManifestName(std::string_view name) {
    return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
           name.ends_with(kSuffix);
}

// Pipes, sockets and devices are not expected here: a read could wait on them or never end, and
// a socket cannot even be opened, so they are skipped, by their own type or through a link.
bool isSpecial(mode_t mode) {
    return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

// The entries worth reading: named like a manifest and, by their own type, neither a directory
// nor special. A link is not followed here, even one that leads to a directory.
bool isManifestEntry(std::string_view name, unsigned char type) {
    return type != DT_DIR && type != DT_FIFO && type != DT_SOCK && type != DT_CHR && type != DT_BLK &&
           isManifestName(name);
}

// A manifest is six short lines; one this large is not ours and is never read whole.
constexpr std::size_t kManifestLimit = std::size_t{1024} * 1024;

// Opens the manifest `name` in `dir` following links, unless it is a pipe, socket or device:
// those are passed over (an empty Fd) without being opened, as an open could wait, have side
// effects or not even succeed. An entry listed as a regular file is opened without following a
// link, and looked at first only if a link has taken its place since.
Result<Fd> openManifest(const Fd& dir, const char* name, const std::string& path, bool listedRegular) {
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    if (listedRegular) {
        auto fd = openFileAt(dir, name, path, kFlags | O_NOFOLLOW);
        if (fd) return fd;
        if (auto st = lstatAt(dir, name, path); !st || !S_ISLNK(st->st_mode)) return fd;
    }
    // A failed look leaves the answer to the open: "no such file" for a dangling link, say.
    if (auto st = statAt(dir, name, path); st && isSpecial(st->st_mode)) return Fd();
    auto fd = openFileAt(dir, name, path, kFlags);
    if (!fd) return fd;
    auto st = statFile(*fd, path);  // the target may have changed since it was looked at
    if (!st) return std::unexpected(st.error());
    if (isSpecial(st->st_mode)) return Fd();
    return fd;
}

// The whole manifest `name` in `dir` (at `path`), read into `buf`. What is passed over, and a
// text larger than kManifestLimit, reads as empty, which does not decode.
Result<std::string_view> readManifest(const Fd& dir, const char* name, const std::string& path,
                                      bool listedRegular, std::string& buf) {
    auto fd = openManifest(dir, name, path, listedRegular);
    if (!fd) return std::unexpected(fd.error());
    if (!*fd) return std::string_view();
    std::size_t len = 0;
    for (;;) {
        if (len > kManifestLimit) return std::string_view();
        if (len == buf.size()) buf.resize(std::min(buf.size() * 2, kManifestLimit + 1));
        auto n = readSome(*fd, path, std::as_writable_bytes(std::span(buf).subspan(len)));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        len += *n;
    }
    return std::string_view(buf.data(), len);
}

}  // namespace

Result<int> retentionDays(std::string_view value) {
    if (value.empty()) return 14;
    std::size_t i = 0;
    const bool negative = value[0] == '-';
    if (value[0] == '+' || value[0] == '-') i = 1;
    if (i == value.size()) return fail("backup retention must be 1..365 days");
    int days = 0;
    for (; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return fail("backup retention must be 1..365 days");
        days = std::min(days * 10 + (value[i] - '0'), 1000);  // past 365 the exact size is moot
    }
    if (negative) days = -days;
    if (days < 1 || days > 365) return fail("backup retention must be 1..365 days");
    return days;
}

Result<void> prune(const std::string& backupDir, const Instant& now) {
    const char* setting = std::getenv("VELKARO_BACKUP_RETENTION_DAYS");
    auto days = retentionDays(setting == nullptr ? "" : setting);
    if (!days) return std::unexpected(days.error());
    const std::int64_t period = std::int64_t{*days} * 86'400 * 1'000'000'000;

    // Files are opened relative to the directory: one name to look up instead of a whole path.
    auto dirFd = openFile(backupDir, O_RDONLY | O_DIRECTORY);
    if (!dirFd) return std::unexpected(dirFd.error());
    auto listing = listDirectoryAt(*dirFd, backupDir, isManifestEntry);
    if (!listing) return std::unexpected(listing.error());

    // One path buffer, one read buffer and one record serve every entry.
    std::string dir = joinPath(backupDir, "");
    if (dir != "/") dir += '/';
    std::string path;
    std::string buf(4096, '\0');
    manifest record;
    std::vector<archive> candidates;

    for (std::size_t i = 0; i < listing->entries.size(); ++i) {
        const DirListing::Entry& entry = listing->entries[i];
        const std::string_view manifestName = listing->name(entry);
        const std::string_view name = manifestName.substr(0, manifestName.size() - kJson);

        path.assign(dir).append(manifestName);  // for errors, and the archive's name below
        auto text = readManifest(*dirFd, listing->cName(entry), path, entry.type == DT_REG, buf);
        if (!text) return std::unexpected(text.error());
        if (!decodeManifestInto(*text, record) || record.Archive != name) continue;
        const std::optional<Instant> created = parseRfc3339(record.CreatedAt);
        if (!created || *created > now) continue;

        path.resize(path.size() - kJson);  // the archive beside it
        auto st = lstatAt(*dirFd, path.c_str() + dir.size(), path);
        if (!st || !S_ISREG(st->st_mode)) continue;
        candidates.push_back(archive{*created, static_cast<std::uint32_t>(i)});
    }

    // Newest first; equal instants keep the listing's name order.
    std::ranges::sort(candidates, [](const archive& a, const archive& b) {
        return a.created != b.created ? a.created > b.created : a.entry < b.entry;
    });

    for (std::size_t k = 2; k < candidates.size(); ++k) {
        if (saturatingNanosBetween(now, candidates[k].created) < period) continue;
        const std::string_view manifestName = listing->name(listing->entries[candidates[k].entry]);
        // Through the handle that was read: a link on the way to the directory may have moved.
        const std::string_view archiveName = manifestName.substr(0, manifestName.size() - kJson);
        path.assign(dir).append(archiveName);
        VELKARO_TRY(removeAt(*dirFd, path.c_str() + dir.size(), path));
        path.append(".json");
        VELKARO_TRY(removeAt(*dirFd, path.c_str() + dir.size(), path));
    }
    return {};
}

}  // namespace velkaro
