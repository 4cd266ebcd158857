// Archive creation: names the archive "cp-<UTC YYYYMMDDTHHMMSSZ>-<16 hex>.dump", has pg_dump
// write it to "<final>.partial", has pg_restore --list read it back, hashes and counts it in one
// pass, refuses an empty file, fsyncs, closes and renames it to its final name.
// On success the archive stands complete under its final name and no partial file is left.
// On failure the error names the step ("pg_dump failed: ...", "pg_restore could not parse
// backup: ...", "empty pg_dump archive" or a path error); the registered clean-up removes the
// partial file. A failing random source ends the process with status 2 instead of returning.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "run/dburl.h"
#include "sys/cleanups.h"
#include "sys/clock.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace velkaro {

using RandomPart = std::array<unsigned char, 8>;
using Sha256 = std::array<unsigned char, 32>;

struct newArchive {
    std::string name;       // file name only, 41 characters
    std::string finalPath;  // backup directory joined with `name`
    std::int64_t bytes = 0;
    Sha256 sha256{};
};

struct CountAndDigest {
    std::int64_t bytes = 0;
    Sha256 sha256{};
};

// Sets libcrypto up without reading any configuration file: a run reads none, and a
// configuration could take SHA-256 away. Must come before any other libcrypto call.
void initCrypto();

// Reads `fd` from its current offset to the end in pieces of 32 KiB, counting and hashing every
// byte exactly once; "read <path>: ..." on failure. The archive is never held in memory.
Result<CountAndDigest> countAndHash(const Fd& fd, const std::string& path);

// The 41-character name for a clock reading (its whole UTC second) and 8 random bytes.
std::string archiveName(const Instant& t, const RandomPart& random);

// 8 bytes from the kernel's secure source; warns once on stderr after 60 s of waiting for the
// pool, however the wait is done, and exits the process with status 2 (no clean-up) if the
// source fails.
RandomPart secureRandomPart();

Result<newArchive> createArchive(const std::string& backupDir, const pgConn& conn, Cleanups& cleanups);

}  // namespace velkaro
