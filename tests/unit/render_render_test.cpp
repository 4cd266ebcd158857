/*
 * Compares the text made for people, monitoring and scripts with exact expected strings. An
 * inventory goes either through judgeBackups to a CheckReport and on to pluginLine, or straight to
 * the table, JSON and Prometheus renderers; withInstanceLabel works on finished Prometheus text.
 * The row and inventory helpers date everything from one fixed now, which is why ages, dates and
 * sums can be written out in full. The tests set flags such as expired and keptBy themselves, so
 * the renderers are checked on what a row says and not on how it was judged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archives/bucket/tiers.h"
#include "ctl/check.h"
#include "render/check.h"
#include "render/list.h"
#include "render/metrics.h"
#include "render/text.h"

namespace velkaro {
namespace {

// This is 2027-01-15T08:00:00Z, the instant from which the dates and ages in the expected listings
// count.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kHour = 3600;

// Makes a row created createdAgo seconds before kNow: kHour gives 1799996400, and a negative value
// gives a date in the future. With nullopt the row has no creation time and a manifest size of 0,
// which the JSON listing shows as two nulls. The archive size is a fixed 1000, so totals are the
// number of rows times 1000.
ArchiveRow row(std::string name, ArchiveState state, std::optional<std::int64_t> createdAgo) {
    ArchiveRow r;
    r.name = std::move(name);
    r.state = state;
    if (createdAgo) r.created = Instant{kNow - *createdAgo, 0};
    r.bytes = 1000;
    r.manifestBytes = createdAgo ? 1000 : 0;
    return r;
}

// Wraps the rows in a local directory's inventory with 30 days of retention. The rows stay in the
// order given, and the tests that pass several list them newest first.
Inventory inventory(std::vector<ArchiveRow> rows, std::vector<std::string> orphans = {}) {
    Inventory inv;
    inv.directory = "/backups";
    inv.now = Instant{kNow, 0};
    inv.retentionDays = 30;
    inv.archives = std::move(rows);
    inv.orphanManifests = std::move(orphans);
    return inv;
}

struct JudgeCase {
    const char* name;
    Inventory inv;
    // Empty where no verification ran; the loop below then passes a null pointer.
    std::optional<ArchiveCheck> newestCheck;
    PluginStatus status;
    std::string line;  // the whole plugin line
};

// Each case checks the status and the full line, because the line also fixes the order of the
// problems, the closing summary and the performance data after the pipe.
TEST(JudgeBackups, StatusProblemsAndPerformanceData) {
    ArchiveCheck failed;
    failed.name = "cp-2.dump";
    failed.problems = {"sha256 differs", "pg_restore --list: exit status 1"};
    // Default options warn above 93600 s (26 h) and turn critical above 180000 s (50 h). An age of
    // 27 h is 97200 s, so a warning; 51 h is 183600 s, so critical. One ok archive is below the
    // wanted 2, and none is critical. Without an ok archive newest_age is left out, and a date in
    // the future gives an age of 0 instead of a negative one. The bytes add up all archives, ok or
    // not.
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
        // The pointer refers into the case itself, which outlives the call.
        const CheckReport r = judgeBackups(c.inv, CheckOptions{}, c.newestCheck ? &*c.newestCheck : nullptr);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(pluginLine(r), c.line);
    }
}

// A pipe starts the performance data and a line break ends the first line of plugin output, so
// neither may come through from a message. A pipe becomes a slash and an inner line break becomes
// " / ", while a break at the very end is dropped: "x|y" plus a break gives "x/y".
TEST(PluginLine, PipeAndLineBreaksCannotBreakTheFormat) {
    CheckReport r;
    r.status = PluginStatus::unknown;
    r.summary = "a|b\nc";
    EXPECT_EQ(pluginLine(r), "VELKARO-BACKUP UNKNOWN - a/b / c | archives=0;2:;1: bytes=0B\n");
    EXPECT_EQ(pluginUnknown("x|y\n"), "VELKARO-BACKUP UNKNOWN - x/y\n");
}

// The instance leads the text: the service and status words stay where monitoring systems read them.
TEST(PluginLine, NamesTheInstance) {
    const CheckReport r = judgeBackups(inventory({}), CheckOptions{.instance = "billing"}, nullptr);
    EXPECT_EQ(pluginLine(r),
              "VELKARO-BACKUP CRITICAL - billing: no archive; 0 ok archives, fewer than 2; 0 archives | "
              "archives=0;2:;1: bytes=0B\n");
    // An unknown result has no report behind it, so the service name and the instance are passed
    // directly, and the line carries no performance data.
    EXPECT_EQ(pluginUnknown("cannot read\nit", kRemotePluginService, "billing"),
              "VELKARO-BACKUP-REMOTE UNKNOWN - billing: cannot read / it\n");
}

// Three shapes of sample need different joins: a bare name gains braces, a filled label set gains
// a comma before the new label, and an empty set takes the label without a comma. Lines starting
// with # stay as they are. An empty instance returns the text unchanged, and a missing final line
// break is not added.
TEST(InstanceLabel, EverySampleLineCarriesItEscaped) {
    const struct {
        const char* name;
        std::string text;
        std::string instance;
        std::string labelled;
    } cases[] = {
        {"no instance: as it is", "# HELP a b\na 1\n", "", "# HELP a b\na 1\n"},
        {"bare and labelled samples", "# HELP a The a.\n# TYPE a gauge\na 1\nb{state=\"ok\"} 2\nc{} 3\n",
         "billing",
         "# HELP a The a.\n# TYPE a gauge\na{backup_instance=\"billing\"} 1\n"
         "b{state=\"ok\",backup_instance=\"billing\"} 2\nc{backup_instance=\"billing\"} 3\n"},
        {"no final line end", "a 1", "x", "a{backup_instance=\"x\"} 1"},
        {"empty", "", "x", ""},
        {"quoted as the text format asks", "a 1\n", "q\"b\\c\nd",
         "a{backup_instance=\"q\\\"b\\\\c\\nd\"} 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withInstanceLabel(c.text, c.instance), c.labelled);
    }
}

// Every series of every textfile we write, the directory's and the store's, carries the label.
TEST(InstanceLabel, OnEachOfTheMetricsSeries) {
    // The verified flag is given because its gauge would otherwise be absent and go unchecked.
    const MetricsReport m{inventory({row("cp-2.dump", ArchiveState::ok, kHour)}), true};
    for (const MetricsScope scope : {MetricsScope::local, MetricsScope::remote}) {
        const std::string plain = prometheusText(m, scope);
        const std::string text = withInstanceLabel(plain, "billing");
        std::size_t samples = 0;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            // The last line ends in a break too, so end + 1 finally equals the size and the walk
            // stops.
            at = end + 1;
            if (line.starts_with("#")) continue;
            ++samples;
            // The closing brace and space in the pattern require the label to be the last one,
            // directly before the value.
            EXPECT_NE(line.find("backup_instance=\"billing\"} "), std::string::npos) << line;
        }
        // Guards against a pass with no samples, or too few, to look at.
        EXPECT_GT(samples, 8U);
    }
}

// Runs one renderer into a fresh sink and returns its text. The sink is finished before the text
// is read, so the comparison covers the complete output.
std::string rendered(void (*render)(const Inventory&, TextSink&), const Inventory& inv) {
    TextSink sink;
    render(inv, sink);
    sink.finish();
    return sink.text;
}

// The second name holds quotes and a line break. The table replaces the break with " / " so that
// the row stays on one line, while the JSON escapes it and keeps the name exact. As keepJudged is
// not set, there is no KEPT BY column. The total counts archives without their manifests: 2000
// bytes are 1.95 KiB, shown as 2.0.
TEST(RenderList, TableAndJsonRows) {
    Inventory inv = inventory({row("cp-2.dump", ArchiveState::ok, kHour),
                               row("cp-\"1\"\n.dump", ArchiveState::badManifest, std::nullopt)},
                              {"cp-0.dump.json"});
    inv.archives[1].problem = "does not decode";
    inv.archives[1].expired = true;
    inv.archives[0].sha256 = std::string(64, 'a');
    EXPECT_EQ(
        rendered(renderListTable, inv),
        "ARCHIVE       CREATED                     SIZE      AGE  STATE          EXPIRED  NOTE\n"
        "cp-2.dump     2027-01-15T07:00:00Z      1000 B       1h  ok             no\n"
        "cp-\"1\" / .dump  -                         1000 B        -  bad-manifest   yes      manifest "
        "does not decode\n"
        "manifest without an archive: cp-0.dump.json\n"
        "total: 2 archives, 2.0 KiB (1 ok, 1 bad-manifest), 1 expired at the next run (retention 30 days), "
        "1 manifest without archive\n");
    // A missing date, manifest size or checksum is written as null, so the keys are the same for
    // both archives.
    EXPECT_EQ(
        rendered(renderListJson, inv),
        R"({"directory":"/backups","now":"2027-01-15T08:00:00Z","retention_days":30,"archives":[)"
        R"({"archive":"cp-2.dump","created_at":"2027-01-15T07:00:00Z","bytes":1000,"manifest_bytes":1000,)"
        R"("sha256":")" +
            std::string(64, 'a') +
            R"(","state":"ok","expired":false},)"
            R"({"archive":"cp-\"1\"\n.dump","created_at":null,"bytes":1000,"manifest_bytes":null,)"
            R"("sha256":null,"state":"bad-manifest","expired":true}],"leftovers":[],)"
            R"("orphan_manifests":["cp-0.dump.json"]})"
            "\n");
}

TEST(PrometheusText, OneGaugePerFactVerifiedOnlyWhenAsked) {
    MetricsReport m{inventory({row("cp-2.dump", ArchiveState::ok, kHour),
                               row("cp-1.dump", ArchiveState::sizeMismatch, 2 * kHour)}),
                    std::nullopt};
    const std::string text = prometheusText(m);
    EXPECT_NE(text.find("# HELP velkaro_backup_archives "), std::string::npos);
    // The states are one run of lines in a fixed order, including those with a count of 0, so a
    // series does not vanish when its last archive goes.
    EXPECT_NE(text.find("# TYPE velkaro_backup_archives gauge\n"
                        "velkaro_backup_archives{state=\"ok\"} 1\n"
                        "velkaro_backup_archives{state=\"no_manifest\"} 0\n"
                        "velkaro_backup_archives{state=\"bad_manifest\"} 0\n"
                        "velkaro_backup_archives{state=\"size_mismatch\"} 1\n"),
              std::string::npos);
    // The leading line break ties the match to the start of a line, so the HELP and TYPE lines for
    // the same name cannot satisfy it.
    EXPECT_NE(
        text.find("\nvelkaro_backup_newest_created_timestamp_seconds " + std::to_string(kNow - kHour) + "\n"),
        std::string::npos);
    EXPECT_NE(text.find("\nvelkaro_backup_bytes 2000\n"), std::string::npos);
    // Searching for the bare name shows that the HELP and TYPE lines are gone as well, not just
    // the sample.
    EXPECT_EQ(text.find("velkaro_backup_newest_verified"), std::string::npos);
    m.newestVerified = false;
    EXPECT_TRUE(
        prometheusText(m).ends_with("# TYPE velkaro_backup_newest_verified gauge\n"
                                    "velkaro_backup_newest_verified 0\n"));
    // With no archives the timestamp is still written, as 0.
    const std::string empty = prometheusText(MetricsReport{inventory({}), std::nullopt});
    EXPECT_NE(empty.find("\nvelkaro_backup_newest_created_timestamp_seconds 0\n"), std::string::npos);
}

// One inventory goes through the table, the JSON and the metrics, so that all three must agree on
// what keeps each archive.
TEST(RenderList, TheStoresRowsSayWhatKeepsThemAndMetricsCountEachRule) {
    Inventory inv =
        inventory({row("cp-3.dump", ArchiveState::ok, kHour), row("cp-2.dump", ArchiveState::ok, 40 * kHour),
                   row("cp-1.dump", ArchiveState::ok, 90 * kHour),
                   row("cp-0.dump", ArchiveState::unsignedManifest, 100 * kHour)});
    inv.directory = "s3://b/cp";
    // Brings in the KEPT BY column, the keep object and the kept_by values.
    inv.keepJudged = true;
    // The order is daily, weekly, monthly, yearly, as the JSON shows. The table's total line
    // leaves out the two zeros, but the JSON writes them.
    inv.keep = {0, 4, 12, 0};
    // keptBy is a set of bits, so several rules can keep the same archive. The outputs name them
    // in a fixed order, newest first.
    inv.archives[0].keptBy = ruleBit(KeepRule::newest) | ruleBit(KeepRule::days) | ruleBit(KeepRule::weekly) |
                             ruleBit(KeepRule::monthly);
    inv.archives[1].keptBy = ruleBit(KeepRule::newest) | ruleBit(KeepRule::monthly);
    // Set by hand: 90 hours is well within 30 days, but the renderers repeat the row's verdict. No
    // rule bit is set, which reads as "expires" in the table and as an empty list in the JSON.
    inv.archives[2].expired = true;
    // The unsigned archive shows a dash in the table and null in the JSON, which keeps it distinct
    // from one that no rule keeps.
    inv.archives[3].problem = "the manifest is not signed";
    EXPECT_EQ(
        rendered(renderListTable, inv),
        "ARCHIVE    CREATED                     SIZE      AGE  STATE          EXPIRED  KEPT BY"
        "                        NOTE\n"
        "cp-3.dump  2027-01-15T07:00:00Z      1000 B       1h  ok             no       newest, days, weekly, "
        "monthly\n"
        "cp-2.dump  2027-01-13T16:00:00Z      1000 B    1d16h  ok             no       newest, monthly\n"
        "cp-1.dump  2027-01-11T14:00:00Z      1000 B    3d18h  ok             yes      expires\n"
        "cp-0.dump  2027-01-11T04:00:00Z      1000 B     4d4h  unsigned       no       -"
        "                              the manifest is not signed\n"
        "total: 4 archives, 3.9 KiB (3 ok, 1 unsigned), 1 expired at the next run (retention 30 days, 4 "
        "weekly, 12 monthly)\n");
    const std::string json = rendered(renderListJson, inv);
    EXPECT_NE(json.find(R"("retention_days":30,"keep":{"daily":0,"weekly":4,"monthly":12,"yearly":0},)"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("state":"ok","expired":false,"kept_by":["newest","days","weekly","monthly"]})"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find(R"("state":"ok","expired":true,"kept_by":[]})"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("state":"unsigned","expired":false,"kept_by":null})"), std::string::npos) << json;

    const std::string text = prometheusText(MetricsReport{inv, std::nullopt}, MetricsScope::remote);
    // An archive counts once under each rule that keeps it, so the sum can exceed the number of
    // archives: newest and monthly both cover cp-3.dump and cp-2.dump. Rules that keep nothing are
    // written as 0.
    EXPECT_NE(text.find("velkaro_backup_remote_kept_archives{rule=\"newest\"} 2\n"
                        "velkaro_backup_remote_kept_archives{rule=\"days\"} 1\n"
                        "velkaro_backup_remote_kept_archives{rule=\"daily\"} 0\n"
                        "velkaro_backup_remote_kept_archives{rule=\"weekly\"} 1\n"
                        "velkaro_backup_remote_kept_archives{rule=\"monthly\"} 2\n"
                        "velkaro_backup_remote_kept_archives{rule=\"yearly\"} 0\n"),
              std::string::npos)
        << text;
    // The same inventory in the default scope has no such series, even with the rule bits set.
    EXPECT_EQ(prometheusText(MetricsReport{inv, std::nullopt}).find("kept_archives"), std::string::npos);
}

}  // namespace
}  // namespace velkaro
