#include "restore/contents.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "sys/fs.h"

namespace velkaro {
namespace {

constexpr int kCustomFormat = 1;  // pg_dump --format=custom
constexpr int kOldestMinor = 12;
constexpr int kNewestMinor = 16;
constexpr int kOffsetSet = 2;   // an entry's data offset is known (written to a seekable file)
constexpr int kBlockData = 1;   // a table's data
constexpr int kBlockBlobs = 3;  // large objects' data

// A forward reader over the file through `readAt`, in pieces of 64 KiB; a string's length is
// bounded by what is left of the file before anything is kept.
class TocReader {
public:
    TocReader(const ReadAtFn& readAt, std::int64_t fileBytes, const std::string& name)
        : readAt_(readAt), fileBytes_(fileBytes), name_(name) {}

    int intSize = 4;
    int offSize = 8;
    int minor = 0;

    // To read the few bytes at `pos` only: a data block's head, of which there may be thousands
    // spread over the whole file, each worth a small read rather than a whole piece.
    void seekForFew(std::int64_t pos) {
        pos_ = pos;
        held_ = 0;
        piece_ = 2 + static_cast<std::size_t>(intSize);
    }

    [[nodiscard]] std::unexpected<Error> bad(const std::string& what) const {
        return fail(name_ + ": table of contents: " + what);
    }

    Result<int> byte() {
        if (pos_ < start_ || pos_ >= start_ + static_cast<std::int64_t>(held_)) {
            if (pos_ >= fileBytes_) return cutShort();
            start_ = pos_;
            held_ = VELKARO_TRY(readAt_(std::span(buffer_).first(piece_), pos_));
            if (held_ == 0) return cutShort();
        }
        const auto value = std::to_integer<int>(buffer_[static_cast<std::size_t>(pos_ - start_)]);
        ++pos_;
        return value;
    }

    // A sign byte, then intSize bytes, least significant first.
    Result<std::int64_t> integer() {
        const int negative = VELKARO_TRY(byte());
        std::uint64_t value = 0;
        for (int i = 0; i < intSize; ++i) {
            const int b = VELKARO_TRY(byte());
            value |= static_cast<std::uint64_t>(b) << (8 * i);
        }
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return bad("an integer out of range");
        const auto magnitude = static_cast<std::int64_t>(value);
        return negative != 0 ? -magnitude : magnitude;
    }

    // A length, then that many bytes; a negative length is no string at all. Kept only when
    // `keep`: the definitions of thousands of objects need not be held to be passed over.
    Result<std::optional<std::string>> text(bool keep = true) {
        const std::int64_t length = VELKARO_TRY(integer());
        if (length < 0) return std::nullopt;
        if (length > fileBytes_ - pos_) return cutShortAt(fileBytes_);
        if (!keep) {
            pos_ += length;
            return std::string();
        }
        std::string out;
        out.reserve(static_cast<std::size_t>(length));
        for (std::int64_t i = 0; i < length; ++i)
            out += static_cast<char>(VELKARO_TRY(byte()));
        return out;
    }

    Result<std::string> textOrEmpty(bool keep = true) {
        std::optional<std::string> value = VELKARO_TRY(text(keep));
        return std::move(value).value_or("");
    }

    // A flag byte, then offSize bytes, least significant first.
    Result<std::optional<std::int64_t>> offset() {
        const int flag = VELKARO_TRY(byte());
        std::uint64_t value = 0;
        for (int i = 0; i < offSize; ++i) {
            const int b = VELKARO_TRY(byte());
            value |= static_cast<std::uint64_t>(b) << (8 * i);
        }
        if (flag != kOffsetSet) return std::nullopt;
        if (value >= static_cast<std::uint64_t>(fileBytes_))
            return bad("a data offset (" + std::to_string(value) + ") past the end of the file");
        return static_cast<std::int64_t>(value);
    }

private:
    [[nodiscard]] std::unexpected<Error> cutShortAt(std::int64_t at) const {
        return fail(name_ + ": table of contents cut short at byte " + std::to_string(at));
    }
    [[nodiscard]] std::unexpected<Error> cutShort() const { return cutShortAt(pos_); }

    const ReadAtFn& readAt_;
    std::int64_t fileBytes_;
    const std::string& name_;
    std::array<std::byte, std::size_t{64} * 1024> buffer_{};
    std::int64_t start_ = 0;
    std::size_t held_ = 0;
    std::size_t piece_ = buffer_.size();
    std::int64_t pos_ = 0;
};

// The large objects that one entry makes: one per BLOB entry; a BLOB METADATA entry (pg_dump 17)
// makes a batch, one lo_create call each.
int largeObjectsOf(std::string_view desc, std::string_view defn) {
    if (desc == "BLOB") return 1;
    if (desc != "BLOB METADATA") return 0;
    int count = 0;
    for (std::size_t at = defn.find("lo_create("); at != std::string_view::npos;
         at = defn.find("lo_create(", at + 1))
        ++count;
    return count;
}

Result<void> readHead(TocReader& in, ArchiveToc& toc, const std::string& name) {
    std::string magic;
    for (int i = 0; i < 5; ++i) {
        auto b = in.byte();
        if (!b) return fail(name + " is not a custom-format archive");
        magic += static_cast<char>(*b);
    }
    if (magic != "PGDMP") return fail(name + " is not a custom-format archive");
    const int major = VELKARO_TRY(in.byte());
    in.minor = VELKARO_TRY(in.byte());
    (void)VELKARO_TRY(in.byte());  // the revision changes nothing read here
    toc.version = std::to_string(major) + "." + std::to_string(in.minor);
    if (major != 1 || in.minor < kOldestMinor || in.minor > kNewestMinor)
        return fail(name + ": archive format " + toc.version + " is not one that contents reads (1." +
                    std::to_string(kOldestMinor) + " to 1." + std::to_string(kNewestMinor) + ")");
    in.intSize = VELKARO_TRY(in.byte());
    in.offSize = VELKARO_TRY(in.byte());
    if (in.intSize < 1 || in.intSize > 8 || in.offSize < 1 || in.offSize > 8)
        return in.bad("integers of " + std::to_string(in.intSize) + " bytes and offsets of " +
                      std::to_string(in.offSize) + " bytes");
    if (VELKARO_TRY(in.byte()) != kCustomFormat) return fail(name + " is not a custom-format archive");
    if (in.minor >= 15) {
        (void)VELKARO_TRY(in.byte());  // the compression algorithm
    } else {
        (void)VELKARO_TRY(in.integer());  // the compression level
    }
    for (int i = 0; i < 7; ++i)
        (void)VELKARO_TRY(in.integer());  // the time it was made
    toc.database = VELKARO_TRY(in.textOrEmpty());
    (void)VELKARO_TRY(in.text());  // the server's version
    toc.dumpVersion = VELKARO_TRY(in.textOrEmpty());
    return {};
}

Result<TocItem> readEntry(TocReader& in) {
    TocItem item;
    const std::int64_t id = VELKARO_TRY(in.integer());
    if (id <= 0 || id > INT32_MAX) return in.bad("an entry id out of range (" + std::to_string(id) + ")");
    item.dumpId = static_cast<int>(id);
    (void)VELKARO_TRY(in.integer());  // whether it had a data dumper
    (void)VELKARO_TRY(in.text());     // the catalog's oid, and the object's
    (void)VELKARO_TRY(in.text());
    item.tag = VELKARO_TRY(in.textOrEmpty());
    item.desc = VELKARO_TRY(in.textOrEmpty());
    (void)VELKARO_TRY(in.integer());  // its section
    const std::string defn = VELKARO_TRY(in.textOrEmpty(item.desc == "BLOB METADATA"));
    item.largeObjects = largeObjectsOf(item.desc, defn);
    (void)VELKARO_TRY(in.text(false));  // the drop statement
    (void)VELKARO_TRY(in.text(false));  // the copy statement
    item.schema = VELKARO_TRY(in.textOrEmpty());
    (void)VELKARO_TRY(in.text());                         // the tablespace
    if (in.minor >= 14) (void)VELKARO_TRY(in.text());     // the table access method
    if (in.minor >= 16) (void)VELKARO_TRY(in.integer());  // the relation's kind
    (void)VELKARO_TRY(in.text());                         // the owner
    (void)VELKARO_TRY(in.text());                         // "false": tables with oids are long gone
    for (;;) {                                            // its dependencies, up to a missing string
        const std::optional<std::string> dependency = VELKARO_TRY(in.text());
        if (!dependency) break;
    }
    item.dataAt = VELKARO_TRY(in.offset());
    return item;
}

// Each offset must point at a data block that names its own entry, or the sizes would be wrong.
Result<void> checkDataOffsets(TocReader& in, const ArchiveToc& toc) {
    for (const TocItem& item : toc.items) {
        if (!item.dataAt) continue;
        in.seekForFew(*item.dataAt);
        const int type = VELKARO_TRY(in.byte());
        const std::int64_t id = VELKARO_TRY(in.integer());
        if ((type != kBlockData && type != kBlockBlobs) || id != item.dumpId)
            return in.bad("the data of entry " + std::to_string(item.dumpId) + " (" + item.desc +
                          ") is not at offset " + std::to_string(*item.dataAt));
    }
    return {};
}

void sortNames(std::vector<std::string>& names) {
    std::ranges::sort(names);
}

}  // namespace

Result<ArchiveToc> readArchiveToc(const ReadAtFn& readAt, std::int64_t fileBytes, const std::string& name) {
    TocReader in(readAt, fileBytes, name);
    ArchiveToc toc;
    VELKARO_TRY(readHead(in, toc, name));
    const std::int64_t count = VELKARO_TRY(in.integer());
    // Every entry takes more than one byte, so a count past the file's size is a misreading.
    if (count < 0 || count > fileBytes)
        return in.bad("an entry count out of range (" + std::to_string(count) + ")");
    toc.items.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 20)));
    for (std::int64_t i = 0; i < count; ++i)
        toc.items.push_back(VELKARO_TRY(readEntry(in)));
    VELKARO_TRY(checkDataOffsets(in, toc));
    return toc;
}

ArchiveContents groupContents(const ArchiveToc& toc, std::int64_t fileBytes) {
    // Each data block runs to the start of the next one, the last to the end of the file.
    std::vector<std::pair<std::int64_t, int>> starts;
    for (const TocItem& item : toc.items)
        if (item.dataAt) starts.emplace_back(*item.dataAt, item.dumpId);
    std::ranges::sort(starts);
    std::map<int, std::int64_t> sizeOf;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::int64_t end = i + 1 < starts.size() ? starts[i + 1].first : fileBytes;
        sizeOf[starts[i].second] = end - starts[i].first;
    }

    ArchiveContents out;
    out.database = toc.database;
    out.dumpVersion = toc.dumpVersion;
    std::map<std::string, SchemaContents> schemas;
    const auto schema = [&schemas](const std::string& name) -> SchemaContents& {
        SchemaContents& s = schemas[name];
        s.name = name;
        return s;
    };
    std::map<std::pair<std::string, std::string>, std::int64_t> dataBytes;
    for (const TocItem& item : toc.items) {
        const std::string& d = item.desc;
        out.largeObjects += item.largeObjects;
        const auto size = sizeOf.find(item.dumpId);
        if (d == "TABLE DATA" && size != sizeOf.end()) dataBytes[{item.schema, item.tag}] = size->second;
        if (d == "BLOBS" && size != sizeOf.end()) out.largeObjectBytes += size->second;
        if (d == "EXTENSION") out.extensions.push_back(item.tag);
        if (d == "SCHEMA") schema(item.tag);
        if (d == "TABLE") schema(item.schema).tables.push_back({item.tag, std::nullopt});
        if (d == "VIEW") schema(item.schema).views.push_back(item.tag);
        if (d == "MATERIALIZED VIEW") schema(item.schema).materializedViews.push_back(item.tag);
        if (d == "SEQUENCE") schema(item.schema).sequences.push_back(item.tag);
        if (d == "FUNCTION" || d == "PROCEDURE" || d == "AGGREGATE")
            schema(item.schema).functions.push_back(item.tag);
    }
    for (auto& [name, s] : schemas) {
        for (TableContents& t : s.tables)
            if (const auto bytes = dataBytes.find({name, t.name}); bytes != dataBytes.end())
                t.bytes = bytes->second;
        std::ranges::sort(s.tables, {}, &TableContents::name);
        sortNames(s.views);
        sortNames(s.materializedViews);
        sortNames(s.sequences);
        sortNames(s.functions);
        out.schemas.push_back(std::move(s));
    }
    sortNames(out.extensions);
    return out;
}

Result<ArchiveContents> contents(const ContentsOptions& options) {
    std::string chosen;
    const SourcedArchive archive = VELKARO_TRY(options.source.take(chosen));
    const ReadAtFn read = [&archive](std::span<std::byte> buf, std::int64_t offset) {
        return readAt(archive.verified.fd, archive.location, buf, offset);
    };
    const ArchiveToc toc = VELKARO_TRY(readArchiveToc(read, archive.verified.bytes, archive.name));
    ArchiveContents out = groupContents(toc, archive.verified.bytes);
    out.archive = archive.name;
    out.location = archive.location;
    out.origin = options.source.origin;
    out.bytes = archive.verified.bytes;
    return out;
}

}  // namespace velkaro
