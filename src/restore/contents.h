// contents: what one verified archive holds, schema by schema, read from the table of contents at
// the head of the custom-format file pg_dump wrote. That table gives every object's exact schema
// and name (pg_restore --list prints them unquoted, so a name with a space reads two ways) and,
// for each entry with data, the offset of its data block. A block runs to the next one, or to the
// end of the file for the last, so "size in the archive" is the bytes a table's data takes in the
// archive file as pg_dump stored it (compressed as the archive is): what restoring it reads, not
// the table's size on a server. Each offset is checked against the block it points at. The
// archive is read only once its store has verified it against its manifest; nothing is changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archives/archive_source.h"
#include "sys/error.h"

namespace velkaro {

// One entry of the table of contents, as far as contents reads it.
struct TocItem {
    int dumpId = 0;
    std::string desc;                    // "TABLE", "TABLE DATA", "VIEW", "BLOB METADATA", ...
    std::string schema;                  // "" for an object in no schema (an extension, a large object)
    std::string tag;                     // its name; a function's with its argument types: "f(integer)"
    int largeObjects = 0;                // the large objects a BLOB or BLOB METADATA entry makes
    std::optional<std::int64_t> dataAt;  // where its data block starts, when the file says
};

struct ArchiveToc {
    std::string version;      // of the archive format: "1.14"
    std::string database;     // the database pg_dump read
    std::string dumpVersion;  // pg_dump's own version
    std::vector<TocItem> items;
};

// Reads `count` bytes at most at `offset` into the span, returning how many; 0 at the end.
using ReadAtFn = std::function<Result<std::size_t>(std::span<std::byte> buf, std::int64_t offset)>;

// The table of contents of a custom-format archive of `fileBytes` bytes, read through `readAt`,
// with every data offset checked: inside the file, and pointing at a data block of its own entry.
// Archive formats 1.12 to 1.16 are read (pg_dump 9.5 to 17). Errors, all naming the archive as
// `name`: "<name> is not a custom-format archive", "<name>: archive format 1.17 is not one that
// contents reads (1.12 to 1.16)", "<name>: table of contents cut short at byte N",
// "<name>: table of contents: <what is wrong>".
Result<ArchiveToc> readArchiveToc(const ReadAtFn& readAt, std::int64_t fileBytes, const std::string& name);

struct TableContents {
    std::string name;
    std::optional<std::int64_t> bytes;  // its data's size in the archive; none when it has no data there
};

struct SchemaContents {
    std::string name;
    std::vector<TableContents> tables;  // partitioned tables and partitions alike
    std::vector<std::string> views;
    std::vector<std::string> materializedViews;
    std::vector<std::string> sequences;
    std::vector<std::string> functions;  // functions, procedures and aggregates, with argument types
};

struct ArchiveContents {
    std::string archive;   // its name
    std::string location;  // its path, or s3://bucket/key of its object
    ArchiveOrigin origin = ArchiveOrigin::local;
    std::int64_t bytes = 0;  // the whole archive's, as verified
    std::string database;
    std::string dumpVersion;
    std::vector<SchemaContents> schemas;  // by name in byte order, each one's lists likewise
    std::vector<std::string> extensions;
    std::int64_t largeObjects = 0;
    std::int64_t largeObjectBytes = 0;  // their data blocks' size in the archive
};

// The archive's objects grouped by schema, with each table's size in the archive (the data entry
// of the same schema and name); `fileBytes` ends the last data block.
ArchiveContents groupContents(const ArchiveToc& toc, std::int64_t fileBytes);

struct ContentsOptions {
    // The archive, chosen and verified (without a name, the newest that passes, each newer one
    // that fails passed over).
    ArchiveSource source;
};

// Errors: the source's (its verification's among them), readArchiveToc's.
Result<ArchiveContents> contents(const ContentsOptions& options);

}  // namespace velkaro
