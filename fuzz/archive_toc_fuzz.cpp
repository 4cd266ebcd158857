// Feeds arbitrary bytes to the reader of a custom-format archive's table of contents, as the
// whole file, and traps when a table it accepts holds a data offset outside the file, or when
// grouping what it read gives a table more bytes than the file has.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "restore/contents.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fileBytes = static_cast<std::int64_t>(size);
    const velkaro::ReadAtFn readAt = [&](std::span<std::byte> buf,
                                         std::int64_t offset) -> velkaro::Result<std::size_t> {
        if (offset < 0 || offset >= fileBytes) return 0;
        const std::size_t n = std::min(buf.size(), size - static_cast<std::size_t>(offset));
        std::memcpy(buf.data(), data + offset, n);
        return n;
    };
    const auto toc = velkaro::readArchiveToc(readAt, fileBytes, "fuzz.dump");
    if (!toc) return 0;
    for (const velkaro::TocItem& item : toc->items)
        if (item.dataAt) check(*item.dataAt >= 0 && *item.dataAt < fileBytes);
    const velkaro::ArchiveContents grouped = velkaro::groupContents(*toc, fileBytes);
    for (const velkaro::SchemaContents& schema : grouped.schemas)
        for (const velkaro::TableContents& table : schema.tables)
            if (table.bytes) check(*table.bytes >= 0 && *table.bytes <= fileBytes);
    check(grouped.largeObjectBytes >= 0 && grouped.largeObjectBytes <= fileBytes);
    return 0;
}
