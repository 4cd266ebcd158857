#include <gtest/gtest.h>

#include "render/progress.h"
#include "render/verify.h"
#include "restore/restore.h"

namespace velkaro {
namespace {

struct LineCase {
    const char* command;
    RestoreProgress progress;
    int columns;
    const char* line;
};

const LineCase kLines[] = {
    {"restore", {"verifying", 0.4, ""}, 80, "restore: verifying, 0s"},
    {"restore",
     {"restoring", 65.9, "creating TABLE \"public.clusters\""},
     80,
     "restore: restoring, 1m5s: creating TABLE \"public.clusters\""},
    {"drill", {"creating database", 3725, ""}, 80, "drill: creating database, 1h2m"},
    // One column is left free, so that the terminal never wraps the line and "\r" finds its start.
    {"restore",
     {"restoring", 1, "processing data for table \"public.clusters\""},
     30,
     "restore: restoring, 1s: proce"},
    // Cut between characters, never inside one: each "é" is two bytes and one column.
    {"drill", {"restoring", 2, "table \"été\""}, 27, "drill: restoring, 2s: tabl"},
    {"drill", {"restoring", 2, "table \"été\""}, 31, "drill: restoring, 2s: table \"é"},
    // A line break or a control character in pg_restore's line cannot break the line in two.
    {"restore", {"restoring", 0, "a\nb\tc"}, 80, "restore: restoring, 0s: a / b c"},
    {"restore", {"restoring", 0, "x"}, 0, "r"},
};

TEST(RestoreProgressLine, Table) {
    for (const LineCase& c : kLines) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(restoreProgressLine(c.command, c.progress, c.columns), c.line);
    }
}

struct VerboseCase {
    const char* output;
    const char* kept;
};

// What a failed pg_restore --verbose printed, and what is left of it for the error: exactly what it
// prints without --verbose.
const VerboseCase kVerbose[] = {
    {"pg_restore: connecting to database for restore\n"
     "pg_restore: creating TABLE \"public.clusters\"\n"
     "pg_restore: while PROCESSING TOC:\n"
     "pg_restore: from TOC entry 215; 1259 16386 TABLE clusters postgres\n"
     "pg_restore: error: could not execute query: ERROR:  permission denied for schema public\n"
     "LINE 1: CREATE TABLE public.clusters (\n"
     "Command was: CREATE TABLE public.clusters (\n"
     "    id integer NOT NULL\n"
     ");\n",
     "pg_restore: error: could not execute query: ERROR:  permission denied for schema public\n"
     "LINE 1: CREATE TABLE public.clusters (\n"
     "Command was: CREATE TABLE public.clusters (\n"
     "    id integer NOT NULL\n"
     ");\n"},
    {"pg_restore: warning: errors ignored on restore: 1\npg_restore: detail: x\npg_restore: hint: y",
     "pg_restore: warning: errors ignored on restore: 1\npg_restore: detail: x\npg_restore: hint: y"},
    {"pg_restore: processing data for table \"public.t\"\n", ""},
    {"", ""},
    // Not pg_restore's: a line of another program, or a message that only names the tool.
    {"sh: 1: pg_restore: not found\n", "sh: 1: pg_restore: not found\n"},
};

TEST(WithoutVerboseLines, Table) {
    for (const VerboseCase& c : kVerbose) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(withoutVerboseLines(c.output), c.kept);
    }
}

struct VerifyCase {
    VerifyProgress progress;
    const char* line;
};

const VerifyCase kVerify[] = {
    {{1, 3, 1 << 20, 3 << 20, 2, 1, 0, CheckDepth::list},
     "verify: 1/3 archives, 1.0 MiB of 3.0 MiB, 512.0 KiB/s"},
    // Every byte read and nothing being read: what it waits for, not a falling rate.
    {{2, 3, 3 << 10, 3 << 10, 9, 0, 1, CheckDepth::list},
     "verify: 2/3 archives, 3.0 KiB of 3.0 KiB, waiting for pg_restore --list"},
    {{0, 1, 5000, 5000, 60, 0, 1, CheckDepth::deep},
     "verify: 0/1 archives, 4.9 KiB of 4.9 KiB, waiting for pg_restore to read every data block"},
    {{0, 2, 0, 100, 0, 1, 0, CheckDepth::deep}, "verify: 0/2 archives, 0 B of 100 B, 0 B/s"},
};

TEST(VerifyProgressLine, Table) {
    for (const VerifyCase& c : kVerify) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(progressLine(c.progress), c.line);
    }
}

}  // namespace
}  // namespace velkaro
