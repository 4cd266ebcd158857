// The manifest: a small JSON record beside each archive, named "<archive>.json", that gives the
// archive's name, publication time, size and SHA-256 digest. Retention reads its age from here
// and from nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sys/cleanups.h"
#include "sys/clock.h"
#include "sys/error.h"
#include "sys/sha256.h"

namespace velkaro {

struct manifest {
    std::string CreatedAt;  // "2026-12-15T07:14:56Z": UTC, whole seconds
    std::string Archive;    // the archive's file name, no directory part
    std::int64_t Bytes = 0;
    std::string SHA256;  // 64 lower-case hex digits
    // The roles file beside the archive (store/roles_file.h), when the run kept one: its size
    // and digest. Empty rolesSha256: none was kept.
    std::int64_t rolesBytes = 0;
    std::string rolesSha256;
};

// A file kept beside the archive, as its manifest covers it.
struct KeptFile {
    std::int64_t bytes = 0;
    Sha256 sha256{};
};

// "YYYY-MM-DDTHH:MM:SSZ" in UTC. The fraction is cut, never rounded, so the text never runs
// ahead of the reading.
std::string formatCreatedAt(const Instant& t);

// The record's exact six-line text, members in field order, ending "}\n"; with a roles file, two
// more lines (roles_bytes, roles_sha256) before the brace. The values hold only digits, letters,
// '-', ':' and '.', so nothing is escaped.
std::string encodeManifest(const manifest& m);

// Publishes the manifest of an archive already at `finalPath` (and of its roles file, when
// `roles` is given, already in place as well): reads the clock for CreatedAt,
// writes "<finalPath>.json" through writeAtomic, then opens `backupDir` read-only, registers the
// closing of that handle on `cleanups` and fsyncs it, so both renames survive a power failure.
// Errors: those of writeAtomic (no manifest then), "open <dir>: ..." or "sync <dir>: ..." (the
// manifest stays). Nothing is withdrawn on failure.
Result<void> publishManifest(const std::string& backupDir, const std::string& archiveName,
                             const std::string& finalPath, std::int64_t bytes, const Sha256& sha256,
                             Cleanups& cleanups, const std::optional<KeptFile>& roles = std::nullopt);

}  // namespace velkaro
