/*
 * Checks three renderings of one inventory: the table for people, the JSON line for programs and
 * the Prometheus text. The tests set archive fields by hand, such as expired, problem and keptBy,
 * so what is checked is how the renderers show a verdict and not how it is reached. The first test
 * has no keep rules judged; the second does, which adds a column to the table and fields to the
 * JSON.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "archives/bucket/tiers.h"
#include "render/list.h"
#include "render/metrics.h"
#include "render_support.h"

namespace velkaro {
namespace {

using testing::inventory;
using testing::kHour;
using testing::row;

// Takes the renderer as a function pointer, so the table and the JSON go through the same steps.
// finish() comes before the text is read.
std::string rendered(void (*render)(const Inventory&, TextSink&), const Inventory& inv) {
    TextSink sink;
    render(inv, sink);
    sink.finish();
    return sink.text;
}

TEST(RenderList, TableAndJsonRows) {
    // The second name holds quotes and a line break. The table must stay one row per archive, so
    // it prints the break as " / ", while JSON escapes it and keeps the exact name.
    Inventory inv = inventory({row("cp-2.dump", ArchiveState::ok, kHour),
                               row("cp-\"1\"\n.dump", ArchiveState::badManifest, std::nullopt)},
                              {"cp-0.dump.json"});
    // The table puts this in its NOTE column after the word "manifest"; the JSON carries only the
    // state.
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
    // What is not known is null, not zero or empty text: the bad manifest leaves created_at,
    // manifest_bytes and sha256 without a value.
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

TEST(RenderList, TheStoresRowsSayWhatKeepsThemAndMetricsCountEachRule) {
    Inventory inv =
        inventory({row("cp-3.dump", ArchiveState::ok, kHour), row("cp-2.dump", ArchiveState::ok, 40 * kHour),
                   row("cp-1.dump", ArchiveState::ok, 90 * kHour),
                   row("cp-0.dump", ArchiveState::unsignedManifest, 100 * kHour)});
    inv.directory = "s3://b/cp";
    // Switches on the KEPT BY column and the JSON fields keep and kept_by, which are absent from
    // the output of the first test.
    inv.keepJudged = true;
    // In the order daily, weekly, monthly, yearly, as the JSON shows. The table's total line
    // leaves out the rules set to 0.
    inv.keep = {0, 4, 12, 0};
    // keptBy is a set of bits, since several rules can keep the same archive at once.
    inv.archives[0].keptBy = ruleBit(KeepRule::newest) | ruleBit(KeepRule::days) | ruleBit(KeepRule::weekly) |
                             ruleBit(KeepRule::monthly);
    inv.archives[1].keptBy = ruleBit(KeepRule::newest) | ruleBit(KeepRule::monthly);
    inv.archives[2].expired = true;
    inv.archives[3].problem = "the manifest is not signed";
    // Ages are given in the two largest units: 40 h is 1d16h and 90 h is 3d18h. Four archives of
    // 1000 bytes make 4000 / 1024, shown as 3.9 KiB.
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
    // An empty list means that the rules were applied and none keeps the archive. The unsigned
    // archive below gets null instead, and "-" in the table; it is not marked as expired either.
    EXPECT_NE(json.find(R"("state":"ok","expired":true,"kept_by":[]})"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("state":"unsigned","expired":false,"kept_by":null})"), std::string::npos) << json;

    const std::string text = prometheusText(MetricsReport{inv, std::nullopt}, MetricsScope::remote);
    // An archive counts once under each rule that keeps it, so the values add up to 6 for two kept
    // archives. Rules that keep nothing are still printed, with 0.
    EXPECT_NE(text.find("velkaro_backup_remote_kept_archives{rule=\"newest\"} 2\n"
                        "velkaro_backup_remote_kept_archives{rule=\"days\"} 1\n"
                        "velkaro_backup_remote_kept_archives{rule=\"daily\"} 0\n"
                        "velkaro_backup_remote_kept_archives{rule=\"weekly\"} 1\n"
                        "velkaro_backup_remote_kept_archives{rule=\"monthly\"} 2\n"
                        "velkaro_backup_remote_kept_archives{rule=\"yearly\"} 0\n"),
              std::string::npos)
        << text;
    // Without the remote scope these lines are left out, even though the same inventory has its
    // rules judged.
    EXPECT_EQ(prometheusText(MetricsReport{inv, std::nullopt}).find("kept_archives"), std::string::npos);
}

}  // namespace
}  // namespace velkaro
