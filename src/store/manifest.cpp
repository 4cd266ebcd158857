/*
 * Builds a manifest's text and puts it on disk beside its archive. publishManifest fills the
 * record, dating it through formatCreatedAt, has encodeManifest lay it out, writes it and then
 * syncs the directory. decodeCanonical in manifest_json.cpp matches this layout byte for byte, so
 * a changed space or member order here would send records without a roles file to the general
 * reading.
 */
#include "store/manifest.h"

#include <charconv>

#include "store/atomic_write.h"
#include "sys/fs.h"
#include "sys/text.h"

namespace velkaro {
std::string formatCreatedAt(const Instant& t) {
    const CivilTime c = toCivilUtc(t);
    // Digit by digit: a listing formats one per archive, where printf's parsing showed.
    std::string text = "0000-00-00T00:00:00Z";
    // Fills from the right: put(5, 7, 2) sets '7' at 6, then '0' at 5. A value wider than its
    // field would lose its high digits.
    const auto put = [&text](std::size_t at, unsigned value, std::size_t width) {
        for (std::size_t i = width; i-- > 0; value /= 10)
            text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<unsigned>(c.year), 4);  // an Instant's years are 0 to 9999
    put(5, c.month, 2);
    put(8, c.day, 2);
    put(11, c.hour, 2);
    put(14, c.minute, 2);
    put(17, c.second, 2);
    return text;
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
    // The digest decides, not the size, so a kept roles file of 0 bytes still gets both members.
    if (!m.rolesSha256.empty()) {
        const auto [rolesEnd, rolesEc] = std::to_chars(digits, digits + sizeof digits, m.rolesBytes);
        (void)rolesEc;
        // The leading quote closes the sha256 value; the final append closes whichever digest came
        // last.
        out += "\",\n  \"roles_bytes\": ";
        out.append(digits, rolesEnd);
        out += ",\n  \"roles_sha256\": \"";
        out += m.rolesSha256;
    }
    out += "\"\n}\n";
    return out;
}

Result<void> publishManifest(const std::string& backupDir, const std::string& archiveName,
                             const std::string& finalPath, std::int64_t bytes, const Sha256& sha256,
                             Cleanups& cleanups, const std::optional<KeptFile>& roles) {
    manifest m;
    m.CreatedAt = formatCreatedAt(wallClockNow());
    m.Archive = archiveName;
    m.Bytes = bytes;
    m.SHA256 = lowerHex(sha256);
    if (roles) {
        m.rolesBytes = roles->bytes;
        m.rolesSha256 = lowerHex(roles->sha256);
    }
    VELKARO_TRY(writeAtomic(finalPath + ".json", encodeManifest(m)));

    Fd dir = VELKARO_TRY(openForReading(backupDir));
    // The run owns the handle until it ends: the clean-up list, not this scope, closes it.
    const int handle = dir.get();
    // The descriptor number is read beforehand because this move takes it out of dir.
    cleanups.push([dir = std::move(dir)]() mutable { dir.reset(); });
    return syncFile(handle, backupDir);
}

}  // namespace velkaro
