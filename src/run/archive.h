// Archive creation: names the archive "cp-<UTC YYYYMMDDTHHMMSSZ>-<16 hex>.dump", has pg_dump
// write it to "<final>.partial", has pg_restore --list read it back, hashes and counts it in one
// pass, refuses an empty file, fsyncs, closes and renames it to its final name.
// On success the archive stands complete under its final name and no partial file is left.
// On failure the error names the step ("pg_dump failed: ...", "pg_restore could not parse
// backup: ...", "empty pg_dump archive" or a path error); the registered clean-up removes the
// partial file. A failing random source ends the process with status 2 instead of returning.
#pragma once

#include <cstdint>
#include <string>

#include "config/dburl.h"
#include "sys/cleanups.h"
#include "sys/clock.h"
#include "sys/error.h"
#include "sys/secure_random.h"
#include "sys/sha256.h"

namespace velkaro {

struct NewArchive {
    std::string name;       // file name only, 41 characters
    std::string finalPath;  // backup directory joined with `name`
    std::int64_t bytes = 0;
    Sha256 sha256{};
};

// The 41-character name for a clock reading (its whole UTC second) and 8 random bytes.
std::string archiveName(const Instant& t, const RandomPart& random);

Result<NewArchive> createArchive(const std::string& backupDir, const PgTarget& conn, Cleanups& cleanups);

}  // namespace velkaro
