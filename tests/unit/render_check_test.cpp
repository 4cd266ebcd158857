/*
 * Checks the verdict on a backup directory and the one-line text that a monitoring system reads.
 * judgeBackups() weighs an inventory, and optionally the verification result of the newest
 * archive, into a CheckReport with a status, a summary and numbers. pluginLine() prints that
 * report as status word, text, a pipe and performance data; pluginUnknown() makes a line without a
 * report, for when no verdict could be reached. The lines are compared whole, so spacing and order
 * count.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ctl/check.h"
#include "render/check.h"
#include "render_support.h"

namespace velkaro {
namespace {

using testing::inventory;
using testing::kHour;
using testing::row;

struct JudgeCase {
    const char* name;
    Inventory inv;
    // nullopt means that no verification was run, which is not held against the archives.
    std::optional<ArchiveCheck> newestCheck;
    PluginStatus status;
    std::string line;  // the whole plugin line
};

TEST(JudgeBackups, StatusProblemsAndPerformanceData) {
    // Both problems must show up in the line, joined by a semicolon; only the verification case
    // uses this check.
    ArchiveCheck failed;
    failed.name = "cp-2.dump";
    failed.problems = {"sha256 differs", "pg_restore --list: exit status 1"};
    // The default limits show in the data: 93600 s is 26 h for a warning and 180000 s is 50 h for
    // critical. An age of 27 h, or 97200 s, therefore warns, and 51 h, or 183600 s, is critical.
    // Only the newest ok archive is judged by age. "2:" and "1:" are lower bounds on the number of
    // ok archives, while bytes also counts archives that are not ok. An archive dated in the
    // future reports age 0 instead of a negative number.
    const JudgeCase cases[] = {
        {"empty directory", inventory({}), std::nullopt, PluginStatus::critical,
         "VELKARO-BACKUP CRITICAL - no archive; 0 ok archives, fewer than 2; 0 archives | "
         "archives=0;2:;1: bytes=0B\n"},
        {"fresh and enough",
         inventory(
             {row("cp-2.dump", ArchiveState::ok, kHour), row("cp-1.dump", ArchiveState::ok, 25 * kHour)}),
         std::nullopt, PluginStatus::ok,
         "VELKARO-BACKUP OK - 2 ok archives, newest cp-2.dump 1h old | newest_age=3600s;93600;180000 "
         "archives=2;2:;1: bytes=2000B\n"},
        {"past the warning age",
         inventory({row("cp-2.dump", ArchiveState::ok, 27 * kHour),
                    row("cp-1.dump", ArchiveState::ok, 50 * kHour)}),
         std::nullopt, PluginStatus::warning,
         "VELKARO-BACKUP WARNING - newest ok archive cp-2.dump is 1d3h old (warning at 1d2h); 2 ok archives, "
         "newest cp-2.dump 1d3h old | newest_age=97200s;93600;180000 archives=2;2:;1: bytes=2000B\n"},
        {"past the critical age, critical first", inventory({row("cp-1.dump", ArchiveState::ok, 51 * kHour)}),
         std::nullopt, PluginStatus::critical,
         "VELKARO-BACKUP CRITICAL - newest ok archive cp-1.dump is 2d3h old (critical at 2d2h); 1 ok "
         "archive, "
         "fewer than 2; 1 ok archive, newest cp-1.dump 2d3h old | newest_age=183600s;93600;180000 "
         "archives=1;2:;1: bytes=1000B\n"},
        {"none ok: no newest_age",
         inventory({row("cp-2.dump", ArchiveState::noManifest, std::nullopt),
                    row("cp-1.dump", ArchiveState::sizeMismatch, kHour)},
                   {"cp-0.dump.json"}),
         std::nullopt, PluginStatus::critical,
         "VELKARO-BACKUP CRITICAL - no archive is ok; 0 ok archives, fewer than 2; 2 archives not ok: "
         "cp-2.dump (no-manifest), cp-1.dump (size-mismatch); 1 manifest without an archive; 2 archives | "
         "archives=0;2:;1: bytes=2000B\n"},
        {"newest fails verification",
         inventory(
             {row("cp-2.dump", ArchiveState::ok, kHour), row("cp-1.dump", ArchiveState::ok, 2 * kHour)}),
         failed, PluginStatus::critical,
         "VELKARO-BACKUP CRITICAL - cp-2.dump fails verification: sha256 differs; pg_restore --list: exit "
         "status 1; 2 ok archives, newest cp-2.dump 1h old | newest_age=3600s;93600;180000 "
         "archives=2;2:;1: bytes=2000B\n"},
        {"dated in the future",
         inventory(
             {row("cp-2.dump", ArchiveState::ok, -2 * kHour), row("cp-1.dump", ArchiveState::ok, kHour)}),
         std::nullopt, PluginStatus::warning,
         "VELKARO-BACKUP WARNING - newest ok archive cp-2.dump is dated 2h in the future (a clock is "
         "wrong); "
         "2 ok archives, newest cp-2.dump is dated 2h in the future | newest_age=0s;93600;180000 "
         "archives=2;2:;1: bytes=2000B\n"},
    };
    for (const JudgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // judgeBackups() takes a pointer, with null for no check, so the optional is unwrapped
        // here.
        const CheckReport r = judgeBackups(c.inv, CheckOptions{}, c.newestCheck ? &*c.newestCheck : nullptr);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(pluginLine(r), c.line);
    }
}

TEST(PluginLine, PipeAndLineBreaksCannotBreakTheFormat) {
    CheckReport r;
    r.status = PluginStatus::unknown;
    // The first pipe in a plugin line starts the performance data, and a line break would end the
    // line. A pipe therefore becomes a slash and an inner break becomes " / ".
    r.summary = "a|b\nc";
    EXPECT_EQ(pluginLine(r), "VELKARO-BACKUP UNKNOWN - a/b / c | archives=0;2:;1: bytes=0B\n");
    // A break at the very end is dropped and leaves no trailing slash.
    EXPECT_EQ(pluginUnknown("x|y\n"), "VELKARO-BACKUP UNKNOWN - x/y\n");
}

// The instance leads the text: the service and status words stay where monitoring systems read them.
TEST(PluginLine, NamesTheInstance) {
    const CheckReport r = judgeBackups(inventory({}), CheckOptions{.instance = "billing"}, nullptr);
    EXPECT_EQ(pluginLine(r),
              "VELKARO-BACKUP CRITICAL - billing: no archive; 0 ok archives, fewer than 2; 0 archives | "
              "archives=0;2:;1: bytes=0B\n");
    // The service name can be replaced, and the instance still comes right after the status word
    // and dash.
    EXPECT_EQ(pluginUnknown("cannot read\nit", kRemotePluginService, "billing"),
              "VELKARO-BACKUP-REMOTE UNKNOWN - billing: cannot read / it\n");
}

}  // namespace
}  // namespace velkaro
