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

bool isSpecialEntry(unsigned char type) {
    return type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
}

// The whole manifest at `path`, read into `buf` following links. A pipe, socket or device reads
// as empty, which does not decode: O_NONBLOCK keeps a pipe from waiting for a writer, and the
// fstat turns away what might never end.
Result<std::string_view> readManifest(const std::string& path, std::string& buf) {
    auto fd = openFile(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return std::unexpected(fd.error());
    auto st = statFile(*fd, path);
    if (!st) return std::unexpected(st.error());
    if (isSpecial(st->st_mode)) return std::string_view();
    std::size_t len = 0;
    for (;;) {
        if (len == buf.size()) buf.resize(buf.size() * 2);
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

    auto entries = listDirectory(backupDir);
    if (!entries) return std::unexpected(entries.error());

    // One path buffer, one read buffer and one record serve every entry.
    std::string dir = joinPath(backupDir, "");
    if (dir != "/") dir += '/';
    std::string path;
    std::string buf(4096, '\0');
    manifest record;
    std::vector<archive> candidates;

    for (std::size_t i = 0; i < entries->size(); ++i) {
        const DirEntry& entry = (*entries)[i];
        // The entry's own type: a link is not followed here, even one that leads to a directory.
        if (entry.type == DT_DIR || isSpecialEntry(entry.type) || !isManifestName(entry.name)) continue;
        const std::string_view name = std::string_view(entry.name).substr(0, entry.name.size() - kJson);

        path.assign(dir).append(entry.name);
        auto text = readManifest(path, buf);
        if (!text) return std::unexpected(text.error());
        if (!decodeManifestInto(*text, record) || record.Archive != name) continue;
        const std::optional<Instant> created = parseRfc3339(record.CreatedAt);
        if (!created || *created > now) continue;

        path.resize(path.size() - kJson);  // the archive beside it
        auto st = lstatPath(path);
        if (!st || !S_ISREG(st->st_mode)) continue;
        candidates.push_back(archive{*created, static_cast<std::uint32_t>(i)});
    }

    // Newest first; equal instants keep the listing's name order.
    std::ranges::sort(candidates, [](const archive& a, const archive& b) {
        return a.created != b.created ? a.created > b.created : a.entry < b.entry;
    });

    for (std::size_t k = 2; k < candidates.size(); ++k) {
        if (saturatingNanosBetween(now, candidates[k].created) < period) continue;
        const std::string& manifestName = (*entries)[candidates[k].entry].name;
        path.assign(dir).append(manifestName, 0, manifestName.size() - kJson);
        VELKARO_TRY(removePath(path));
        path.append(".json");
        VELKARO_TRY(removePath(path));
    }
    return {};
}

}  // namespace velkaro
