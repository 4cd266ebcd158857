#include "store/manifest.h"

#include <fcntl.h>

#include <charconv>
#include <cstdio>

#include "store/atomic_write.h"
#include "sys/fs.h"
#include "sys/text.h"

namespace velkaro {
std::string formatCreatedAt(const Instant& t) {
    const CivilTime c = toCivilUtc(t);
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02uZ", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
    return {buf, static_cast<std::size_t>(n)};
}

std::string encodeManifest(const manifest& m) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, m.Bytes);
    (void)ec;  // 24 bytes hold every int64
    std::string out;
    out.reserve(64 + m.CreatedAt.size() + m.Archive.size() + m.SHA256.size());
    out += "{\n  \"created_at\": \"";
    out += m.CreatedAt;
    out += "\",\n  \"archive\": \"";
    out += m.Archive;
    out += "\",\n  \"bytes\": ";
    out.append(digits, end);
    out += ",\n  \"sha256\": \"";
    out += m.SHA256;
    out += "\"\n}\n";
    return out;
}

Result<void> publishManifest(const std::string& backupDir, const std::string& archiveName,
                             const std::string& finalPath, std::int64_t bytes, const Sha256& sha256,
                             Cleanups& cleanups) {
    manifest m;
    m.CreatedAt = formatCreatedAt(wallClockNow());
    m.Archive = archiveName;
    m.Bytes = bytes;
    m.SHA256 = lowerHex(sha256);
    VELKARO_TRY(writeAtomic(finalPath + ".json", encodeManifest(m)));

    Fd dir = VELKARO_TRY(openFile(backupDir, O_RDONLY));
    // The run owns the handle until it ends: the clean-up list, not this scope, closes it.
    const int handle = dir.get();
    cleanups.push([dir = std::move(dir)]() mutable { dir.reset(); });
    return syncFile(handle, backupDir);
}

}  // namespace velkaro
