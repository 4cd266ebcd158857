#include "store/catalogue.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

#include "store/archive_ref.h"
#include "store/manifest_json.h"
#include "store/rfc3339.h"

namespace velkaro {
namespace {

constexpr std::string_view kPrefix = "cp-";
constexpr std::size_t kJson = 5;  // ".json"

// A manifest is six short lines; one this large is not ours and is never read whole.
constexpr std::size_t kManifestLimit = std::size_t{1024} * 1024;

enum class Kind : std::uint8_t { other, archive, manifest, leftover };

// Whether `name` ends in `suffix`; the length is fixed here, so the comparison needs no call.
template <std::size_t N>
bool endsWith(std::string_view name, const char (&suffix)[N]) {
    return name.size() >= N - 1 && std::memcmp(name.data() + name.size() - (N - 1), suffix, N - 1) == 0;
}

// What a name is to the catalogue: "cp-", anything, then the suffix of its kind. Every listed
// name is asked, so the test is a handful of byte comparisons.
Kind kindOfName(std::string_view name) {
    if (name.size() < kPrefix.size() || std::memcmp(name.data(), kPrefix.data(), kPrefix.size()) != 0)
        return Kind::other;
    const std::string_view rest = name.substr(kPrefix.size());
    if (endsWith(rest, ".dump")) return Kind::archive;
    if (endsWith(rest, ".dump.json")) return Kind::manifest;
    if (endsWith(rest, ".partial") || endsWith(rest, ".json.tmp")) return Kind::leftover;
    return Kind::other;
}

}  // namespace

bool isArchiveName(std::string_view name) {
    return kindOfName(name) == Kind::archive;
}

bool isRunArchiveName(std::string_view name) {
    // '#' a digit, '?' a lowercase hex digit: the time's digits only, its range is the manifest's.
    constexpr std::string_view kForm = "cp-########T######Z-????????????????.dump";
    if (name.size() != kForm.size()) return false;
    for (std::size_t i = 0; i < kForm.size(); ++i) {
        const char c = name[i];
        const char want = kForm[i];
        const bool digit = c >= '0' && c <= '9';
        bool fits = c == want;
        if (want == '#') fits = digit;
        if (want == '?') fits = digit || (c >= 'a' && c <= 'f');
        if (!fits) return false;
    }
    return true;
}

namespace {

// Only these names concern the catalogue; a large directory keeps nothing else in memory.
bool keepEntry(std::string_view name, unsigned char /*type*/) {
    return kindOfName(name) != Kind::other;
}

// Pipes, sockets and devices (FileKind::special) are not expected here: a read could wait on
// them or never end, and a socket cannot even be opened, so they are passed over, by their own
// type or through a link.

// Opens the manifest `name` in `dir` following links, unless it is a pipe, socket or device:
// those are passed over (an empty Fd) without being opened, as an open could wait, have side
// effects or not even succeed. An entry listed as a regular file is opened without following a
// link, and looked at first only if a link has taken its place since.
Result<Fd> openManifest(const Fd& dir, const char* name, const std::string& path, bool listedRegular) {
    if (listedRegular) {
        auto fd = openForReadingAt(dir, name, path, false);
        if (fd) return fd;
        if (auto looked = lookAt(dir, name, path); !looked || looked->kind != FileKind::link) return fd;
    }
    // A failed look leaves the answer to the open: "no such file" for a dangling link, say.
    if (auto looked = lookThroughAt(dir, name, path); looked && looked->kind == FileKind::special)
        return Fd();
    Fd fd = VELKARO_TRY(openForReadingAt(dir, name, path, true));
    // The target may have changed since.
    if (VELKARO_TRY(fileStatus(fd, path)).kind == FileKind::special) return Fd();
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
        const std::size_t room = buf.size() - len;
        const std::size_t n =
            VELKARO_TRY(readSome(fd, path, std::as_writable_bytes(std::span(buf).subspan(len))));
        len += n;
        // A regular file reads short only at its end, which spares asking again: one system call
        // in five of those a pair costs.
        if (n == 0 || (listedRegular && n < room)) break;
    }
    return std::string_view(buf.data(), len);
}

namespace {

// One reading of the directory: a path buffer that only ever changes its last element, a read
// buffer and a record that serve every file in turn.
struct Reader {
    Catalogue& c;
    bool details;
    std::string path;
    std::size_t dirLength;
    std::string buf = std::string(4096, '\0');
    manifest record;

    Reader(Catalogue& catalogue, bool keepRecords)
        : c(catalogue), details(keepRecords), path(catalogue.pathOf("")), dirLength(path.size()) {}

    const std::string& pathOf(std::string_view name) {
        path.resize(dirLength);
        path += name;
        return path;
    }

    // What stands at the archive's name now: gone or changed since the listing counts as such.
    void lookAtArchive(CatalogueEntry& entry) {
        const DirListing::Entry& listed = c.listing.entries[entry.archive];
        entry.file = ArchiveFile::other;
        if (DirListing::kindOf(listed) != FileKind::regular) return;
        auto looked = lookAt(c.handle, c.listing.cName(listed), pathOf(c.listing.name(listed)));
        if (!looked) {
            entry.file = ArchiveFile::missing;
        } else if (looked->kind == FileKind::regular) {
            entry.file = ArchiveFile::regular;
            entry.bytes = looked->size;
        }
    }

    // What the manifest says; with details its record is kept in `record` for the caller.
    void readManifestOf(CatalogueEntry& entry) {
        const DirListing::Entry& listed = c.listing.entries[entry.manifest];
        const FileKind kind = DirListing::kindOf(listed);
        if (kind == FileKind::directory || kind == FileKind::special) {
            entry.state = ManifestState::undecodable;
            return;
        }
        const std::string_view manifestName = c.listing.name(listed);
        auto text = readManifestAt(c.handle, c.listing.cName(listed), pathOf(manifestName),
                                   kind == FileKind::regular, buf);
        if (!text) {
            entry.state = ManifestState::unreadable;
            c.unreadable.push_back({entry.manifest, std::move(text).error()});
            return;
        }
        ManifestView fields;
        if (!decode(*text, fields)) {
            entry.state = ManifestState::undecodable;
            return;
        }
        if (fields.archive != manifestName.substr(0, manifestName.size() - kJson)) {
            entry.state = ManifestState::namesAnother;
            return;
        }
        const std::optional<Instant> created = parseRfc3339(fields.createdAt);
        if (!created) {
            entry.state = ManifestState::noCreatedAt;
            return;
        }
        entry.state = ManifestState::usable;
        entry.created = *created;
        entry.sizeMatches = entry.file == ArchiveFile::regular && fields.bytes == entry.bytes;
        if (entry.file == ArchiveFile::regular && !entry.sizeMatches)
            c.mismatched.push_back({entry.manifest, fields.bytes});
    }

    // Retention needs only views of the text; with details the record is kept, so it is filled.
    bool decode(std::string_view text, ManifestView& fields) {
        if (!details) return decodeManifestView(text, fields, record);
        if (!decodeManifestInto(text, record)) return false;
        fields = {record.CreatedAt, record.Archive, record.Bytes, record.SHA256};
        return true;
    }

    // The listing index of the manifest of the archive at `i`: almost always the very next name.
    std::uint32_t manifestIndexOf(std::uint32_t i) {
        const std::string_view archive = c.listing.name(c.listing.entries[i]);
        const auto isIt = [&](std::uint32_t j) {
            const std::string_view name = c.listing.name(c.listing.entries[j]);
            return name.size() == archive.size() + kJson && name.starts_with(archive) &&
                   name.ends_with(".json");
        };
        const auto n = static_cast<std::uint32_t>(c.listing.entries.size());
        if (i + 1 < n && isIt(i + 1)) return i + 1;
        std::string wanted(archive);
        wanted += ".json";
        const auto first = c.listing.entries.begin() + i + 1;
        const auto at = std::lower_bound(
            first, c.listing.entries.end(), wanted,
            [this](const DirListing::Entry& e, const std::string& name) { return c.listing.name(e) < name; });
        if (at == c.listing.entries.end() || c.listing.name(*at) != wanted) return CatalogueEntry::kNone;
        return static_cast<std::uint32_t>(at - c.listing.entries.begin());
    }

    void add(CatalogueEntry entry) {
        if (entry.manifest != CatalogueEntry::kNone) readManifestOf(entry);
        c.entries.push_back(entry);
        if (!details) return;
        const bool decoded = entry.state != ManifestState::missing &&
                             entry.state != ManifestState::unreadable &&
                             entry.state != ManifestState::undecodable;
        c.records.push_back(decoded ? std::exchange(record, manifest{}) : manifest{});
    }

    void readAll() {
        const auto n = static_cast<std::uint32_t>(c.listing.entries.size());
        // Usually one entry per archive and its manifest: room for that spares the copies of growing.
        c.entries.reserve(n / 2 + 1);
        std::vector<bool> paired(n, false);  // manifests already read with their archive
        for (std::uint32_t i = 0; i < n; ++i) {
            switch (kindOfName(c.listing.name(c.listing.entries[i]))) {
                case Kind::other:  // the listing keeps none
                case Kind::leftover: c.leftovers.push_back(i); break;
                case Kind::archive: {
                    CatalogueEntry entry{.archive = i, .manifest = manifestIndexOf(i)};
                    if (entry.manifest != CatalogueEntry::kNone) paired[entry.manifest] = true;
                    lookAtArchive(entry);
                    add(entry);
                    break;
                }
                case Kind::manifest:
                    if (!paired[i]) add(CatalogueEntry{.manifest = i});  // no archive is listed
                    break;
            }
        }
    }

    // An archive whose name sorts between another's name and that one's manifest puts entries,
    // and unreadable manifests, out of name order; rare enough to mend afterwards.
    void restoreNameOrder() {
        const auto byName = [this](const CatalogueEntry& a, const CatalogueEntry& b) {
            return c.archiveName(a) < c.archiveName(b);
        };
        if (!std::ranges::is_sorted(c.entries, byName)) {
            std::vector<std::uint32_t> order(c.entries.size());
            for (std::uint32_t i = 0; i < order.size(); ++i)
                order[i] = i;
            std::ranges::sort(
                order, [&](std::uint32_t a, std::uint32_t b) { return byName(c.entries[a], c.entries[b]); });
            std::vector<CatalogueEntry> entries;
            std::vector<manifest> records;
            for (const std::uint32_t i : order) {
                entries.push_back(c.entries[i]);
                if (details) records.push_back(std::move(c.records[i]));
            }
            c.entries = std::move(entries);
            c.records = std::move(records);
        }
        std::ranges::sort(c.unreadable, {}, &UnreadableManifest::manifest);
        std::ranges::sort(c.mismatched, {}, &MismatchedSize::manifest);
    }
};

}  // namespace

std::string_view Catalogue::archiveName(const CatalogueEntry& e) const {
    if (e.archive != CatalogueEntry::kNone) return listing.name(listing.entries[e.archive]);
    const std::string_view name = listing.name(listing.entries[e.manifest]);
    return name.substr(0, name.size() - kJson);
}

std::optional<std::int64_t> Catalogue::manifestBytesIfMismatched(const CatalogueEntry& e) const {
    const auto at = std::ranges::lower_bound(mismatched, e.manifest, {}, &MismatchedSize::manifest);
    if (at == mismatched.end() || at->manifest != e.manifest) return std::nullopt;
    return at->bytes;
}

std::string Catalogue::pathOf(std::string_view name) const {
    return pathIn(dir, name);
}

Result<Catalogue> readCatalogue(const std::string& dir, bool details) {
    Catalogue c;
    c.dir = dir;
    // Files are reached relative to the directory: one name to look up instead of a whole path.
    c.handle = VELKARO_TRY(openDirectory(dir));
    c.listing = VELKARO_TRY(listDirectoryAt(c.handle, dir, keepEntry));
    Reader reader(c, details);
    reader.readAll();
    reader.restoreNameOrder();
    return c;
}

std::vector<std::uint32_t> expiredCandidates(std::span<const RetentionCandidate> candidates,
                                             const Instant& now, int days, int kept) {
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].created <= now) order.push_back(i);
    }
    // Newest first; equal instants keep the name order. Local names carry the time of their run,
    // so the candidates are almost always oldest first already, and only need turning round.
    const auto olderFirst = [&candidates](std::uint32_t a, std::uint32_t b) {
        return candidates[a].created < candidates[b].created;
    };
    if (std::ranges::adjacent_find(order, std::not_fn(olderFirst)) == order.end()) {
        std::ranges::reverse(order);
    } else {
        std::ranges::sort(order, [&candidates](std::uint32_t a, std::uint32_t b) {
            const RetentionCandidate& x = candidates[a];
            const RetentionCandidate& y = candidates[b];
            if (x.created != y.created) return x.created > y.created;
            return x.name != y.name ? x.name < y.name : a < b;
        });
    }
    const std::int64_t period = std::int64_t{days} * 86'400 * 1'000'000'000;
    std::vector<std::uint32_t> expired;
    for (std::size_t k = static_cast<std::size_t>(std::max(kept, 0)); k < order.size(); ++k) {
        if (saturatingNanosBetween(now, candidates[order[k]].created) >= period) expired.push_back(order[k]);
    }
    return expired;
}

std::vector<std::uint32_t> expiredEntries(const Catalogue& catalogue, const Instant& now, int days,
                                          int kept) {
    const std::vector<CatalogueEntry>& entries = catalogue.entries;
    std::vector<std::uint32_t> indices;
    std::vector<RetentionCandidate> candidates;
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const CatalogueEntry& e = entries[i];
        if (e.file == ArchiveFile::regular && e.state == ManifestState::usable) {
            indices.push_back(i);
            candidates.push_back({e.created, catalogue.archiveName(e)});
        }
    }
    std::vector<std::uint32_t> expired = expiredCandidates(candidates, now, days, kept);
    for (std::uint32_t& k : expired)
        k = indices[k];
    return expired;
}

}  // namespace velkaro
