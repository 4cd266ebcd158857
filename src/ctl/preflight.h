// config --connect: what a velkaro-backup run would meet beyond its settings. Connects as the run's
// pg_dump would (DATABASE_URL split by the run's own code, its TLS options, its password rule),
// compares the server's major version with pg_dump's, asks the catalogs whether the role can read
// every schema, table, sequence and large object that a dump reads, and creates and removes a
// probe file in the backup directory. Reads only: every statement runs in one READ ONLY transaction
// that is rolled back, and the probe file is gone again when this returns.
// A problem is a blocker in the report, never an Error; the password appears in none of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/config.h"

namespace velkaro {

// How many objects of a kind the role can read, and the first few it cannot, by name.
struct ReadableCount {
    std::int64_t total = 0;
    std::int64_t unreadable = 0;
    std::vector<std::string> firstUnreadable;  // at most kUnreadableNamed, in name order
};
inline constexpr int kUnreadableNamed = 5;

struct ServerReport {
    std::string connectError;        // "" when connected
    std::string serverVersion;       // "15.5", "" when not connected
    std::optional<int> serverMajor;  // in the form of majorVersion
    std::optional<int> pgDumpMajor;  // of the pg_dump that the run would start
    std::string role;                // the role the run connects as
    ReadableCount schemas;           // USAGE on the schemas that hold what the dump reads
    ReadableCount tables;            // SELECT on tables, partitioned tables, materialized views
    ReadableCount sequences;         // SELECT on sequences
    ReadableCount largeObjects;      // SELECT on large objects
    ReadableCount rowSecurity;       // tables whose row security policies the dump would meet
    std::string directory;           // the directory the probe file was made in
    bool directoryWritable = false;
    std::string directoryProblem;       // why it is not, or what a run would do first
    std::vector<std::string> blockers;  // each a reason the run would fail, one line
};

// A major version as a number that orders: 1500 for "15.5" or "15devel", 906 for "9.6.24", from
// the first number in `text` that follows a space or starts it ("pg_dump (PostgreSQL) 15.5
// (Debian ...)"). None when there is none.
std::optional<int> majorVersion(std::string_view text);

// "15", "9.6": a major version of majorVersion's form as people write it.
std::string majorText(int major);

// The checks above, on the settings that `config` has judged (its database URL, its pg_dump).
ServerReport checkServer(const ConfigReport& config);

}  // namespace velkaro
