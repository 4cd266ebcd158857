#include "store/catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>

#include "store/manifest_json.h"
#include "store/rfc3339.h"

namespace velkaro {
namespace {

constexpr std::string_view kPrefix = "cp-";
constexpr std::string_view kArchive = ".dump";
constexpr std::string_view kManifest = ".dump.json";
constexpr std::size_t kJson = 5;  // ".json"

// A manifest is six short lines; one this large is not ours and is never read whole.
constexpr std::size_t kManifestLimit = std::size_t{1024} * 1024;

bool named(std::string_view name, std::string_view suffix) {
    return name.size() >= kPrefix.size() + suffix.size() && name.starts_with(kPrefix) &&
           name.ends_with(suffix);
}

bool isArchiveName(std::string_view name) {
    return named(name, kArchive);
}

bool isManifestName(std::string_view name) {
    return named(name, kManifest);
}

bool isLeftoverName(std::string_view name) {
    return named(name, ".partial") || named(name, ".json.tmp");
}

// Only these names concern the catalogue; a large directory keeps nothing else in memory.
bool keepEntry(std::string_view name, unsigned char /*type*/) {
    return isArchiveName(name) || isManifestName(name) || isLeftoverName(name);
}

// Pipes, sockets and devices are not expected here: a read could wait on them or never end, and
// a socket cannot even be opened, so they are passed over, by their own type or through a link.
bool isSpecial(mode_t mode) {
    return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode);
}

bool isSpecialType(unsigned char type) {
    return type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
}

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
    Fd fd = VELKARO_TRY(openFileAt(dir, name, path, kFlags));
    const struct stat st = VELKARO_TRY(statFile(fd, path));  // the target may have changed since
    if (isSpecial(st.st_mode)) return Fd();
    return fd;
}

}  // namespace

Result<std::string_view> readManifestAt(const Fd& dir, const char* name, const std::string& path,
                                        bool listedRegular, std::string& buf) {
    const Fd fd = VELKARO_TRY(openManifest(dir, name, path, listedRegular));
    if (!fd) return std::string_view();
    std::size_t len = 0;
    for (;;) {
        if (len > kManifestLimit) return std::string_view();
        if (len == buf.size()) buf.resize(std::min(buf.size() * 2, kManifestLimit + 1));
        const std::size_t n =
            VELKARO_TRY(readSome(fd, path, std::as_writable_bytes(std::span(buf).subspan(len))));
        if (n == 0) break;
        len += n;
    }
    return std::string_view(buf.data(), len);
}

namespace {

// Reads one manifest into `entry` (and `record`), keeping its error in `unreadable`.
void readManifestOf(Catalogue& c, const DirListing::Entry& listed, catalogueEntry& entry, std::string& path,
                    std::string& buf, manifest& record) {
    if (listed.type == DT_DIR || isSpecialType(listed.type)) {
        entry.manifest = ManifestState::undecodable;
        return;
    }
    const std::string_view manifestName = c.listing.name(listed);
    path = c.pathOf(manifestName);
    auto text = readManifestAt(c.handle, c.listing.cName(listed), path, listed.type == DT_REG, buf);
    if (!text) {
        entry.manifest = ManifestState::unreadable;
        c.unreadable.push_back(std::move(text).error());
        return;
    }
    if (!decodeManifestInto(*text, record)) {
        entry.manifest = ManifestState::undecodable;
        return;
    }
    if (record.Archive != manifestName.substr(0, manifestName.size() - kJson)) {
        entry.manifest = ManifestState::namesAnother;
        return;
    }
    const std::optional<Instant> created = parseRfc3339(record.CreatedAt);
    if (!created) {
        entry.manifest = ManifestState::noCreatedAt;
        return;
    }
    entry.manifest = ManifestState::usable;
    entry.created = *created;
    entry.manifestBytes = record.Bytes;
}

// An entry for every name listed as an archive, in name order, with what stands there.
void addArchives(Catalogue& c, std::string& path) {
    for (std::uint32_t i = 0; i < c.listing.entries.size(); ++i) {
        const DirListing::Entry& listed = c.listing.entries[i];
        const std::string_view name = c.listing.name(listed);
        if (isLeftoverName(name)) c.leftovers.push_back(i);
        if (!isArchiveName(name)) continue;
        catalogueEntry entry{.listed = i, .file = ArchiveFile::other};
        if (listed.type == DT_REG) {
            path = c.pathOf(name);
            // Gone or changed since the listing: it is what stands there now that counts.
            if (auto st = lstatAt(c.handle, c.listing.cName(listed), path); !st) {
                entry.file = ArchiveFile::missing;
            } else if (S_ISREG(st->st_mode)) {
                entry.file = ArchiveFile::regular;
                entry.bytes = st->st_size;
            }
        }
        c.entries.push_back(entry);
    }
}

}  // namespace

std::string_view Catalogue::archiveName(const catalogueEntry& e) const {
    const std::string_view name = listing.name(listing.entries[e.listed]);
    return isManifestName(name) ? name.substr(0, name.size() - kJson) : name;
}

std::string Catalogue::pathOf(std::string_view name) const {
    std::string path = dir == "/" ? std::string() : dir;
    path += '/';
    path += name;
    return path;
}

Result<Catalogue> readCatalogue(const std::string& dir, bool details) {
    Catalogue c;
    c.dir = dir;
    // Files are reached relative to the directory: one name to look up instead of a whole path.
    c.handle = VELKARO_TRY(openFile(dir, O_RDONLY | O_DIRECTORY));
    c.listing = VELKARO_TRY(listDirectoryAt(c.handle, dir, keepEntry));

    // One path, one read buffer and one record serve every entry.
    std::string path;
    std::string buf(4096, '\0');
    manifest record;
    addArchives(c, path);
    const std::size_t archives = c.entries.size();
    if (details) c.records.resize(archives);

    // Manifests in name order, each to the entry of its archive (which sorts before it), or to
    // an entry of its own when no archive stands at its name.
    for (std::uint32_t i = 0; i < c.listing.entries.size(); ++i) {
        const DirListing::Entry& listed = c.listing.entries[i];
        const std::string_view name = c.listing.name(listed);
        if (!isManifestName(name)) continue;
        const std::string_view archive = name.substr(0, name.size() - kJson);
        const auto first = c.entries.begin();
        const auto last = first + static_cast<std::ptrdiff_t>(archives);
        const auto at =
            std::lower_bound(first, last, archive, [&c](const catalogueEntry& e, std::string_view n) {
                return c.listing.name(c.listing.entries[e.listed]) < n;
            });
        auto index = static_cast<std::size_t>(at - first);
        if (at == last || c.archiveName(*at) != archive) {
            index = c.entries.size();
            c.entries.push_back(catalogueEntry{.listed = i});
            if (details) c.records.emplace_back();
        }
        readManifestOf(c, listed, c.entries[index], path, buf, record);
        if (details && c.entries[index].manifest != ManifestState::undecodable &&
            c.entries[index].manifest != ManifestState::unreadable)
            c.records[index] = record;
    }

    // Manifests without an archive were added at the end; put every entry in name order.
    if (c.entries.size() > archives) {
        std::vector<std::uint32_t> order(c.entries.size());
        for (std::uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::ranges::sort(order, [&c](std::uint32_t a, std::uint32_t b) {
            return c.archiveName(c.entries[a]) < c.archiveName(c.entries[b]);
        });
        std::vector<catalogueEntry> entries;
        std::vector<manifest> records;
        entries.reserve(order.size());
        for (const std::uint32_t i : order) {
            entries.push_back(c.entries[i]);
            if (details) records.push_back(std::move(c.records[i]));
        }
        c.entries = std::move(entries);
        c.records = std::move(records);
    }
    return c;
}

std::vector<std::uint32_t> expiredEntries(const Catalogue& catalogue, const Instant& now, int days,
                                          int kept) {
    struct candidate {
        Instant created;
        std::uint32_t entry;
    };
    std::vector<candidate> candidates;
    for (std::uint32_t i = 0; i < catalogue.entries.size(); ++i) {
        const catalogueEntry& e = catalogue.entries[i];
        if (e.file == ArchiveFile::regular && e.manifest == ManifestState::usable && e.created <= now)
            candidates.push_back({e.created, i});
    }
    // Newest first; equal instants keep the name order.
    std::ranges::sort(candidates, [](const candidate& a, const candidate& b) {
        return a.created != b.created ? a.created > b.created : a.entry < b.entry;
    });
    const std::int64_t period = std::int64_t{days} * 86'400 * 1'000'000'000;
    std::vector<std::uint32_t> expired;
    for (std::size_t k = static_cast<std::size_t>(std::max(kept, 0)); k < candidates.size(); ++k) {
        if (saturatingNanosBetween(now, candidates[k].created) >= period)
            expired.push_back(candidates[k].entry);
    }
    return expired;
}

}  // namespace velkaro
