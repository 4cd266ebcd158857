/*
 * Checks the Prometheus text made from a report over hand-built rows: prometheusText turns the
 * report into gauges for one scope, and withInstanceLabel then adds the label to the finished
 * text. The rows come from shared helpers that date them back from one fixed now, so the expected
 * timestamps and sums are exact.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "render/metrics.h"
#include "render/text.h"
#include "render_support.h"

namespace velkaro {
namespace {

using testing::inventory;
using testing::kHour;
using testing::kNow;
using testing::row;

// Every series of every textfile we write, the directory's and the store's, carries the label.
TEST(InstanceLabel, OnEachOfTheMetricsSeries) {
    // The verified flag is set so that its gauge is among the series checked below.
    const MetricsReport m{inventory({row("cp-2.dump", ArchiveState::ok, kHour)}), true};
    for (const MetricsScope scope : {MetricsScope::local, MetricsScope::remote}) {
        const std::string plain = prometheusText(m, scope);
        const std::string text = withInstanceLabel(plain, "billing");
        std::size_t samples = 0;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            if (line.starts_with("#")) continue;
            ++samples;
            EXPECT_NE(line.find("backup_instance=\"billing\"} "), std::string::npos) << line;
        }
        // Without this count, a text holding nothing but # lines would pass the loop unnoticed.
        EXPECT_GT(samples, 8U);
    }
}

TEST(PrometheusText, OneGaugePerFactVerifiedOnlyWhenAsked) {
    MetricsReport m{inventory({row("cp-2.dump", ArchiveState::ok, kHour),
                               row("cp-1.dump", ArchiveState::sizeMismatch, 2 * kHour)}),
                    std::nullopt};
    const std::string text = prometheusText(m);
    EXPECT_NE(text.find("# HELP velkaro_backup_archives "), std::string::npos);
    // One search over adjacent lines also fixes their order, and shows that a state no archive has
    // is still written, as 0.
    EXPECT_NE(text.find("# TYPE velkaro_backup_archives gauge\n"
                        "velkaro_backup_archives{state=\"ok\"} 1\n"
                        "velkaro_backup_archives{state=\"no_manifest\"} 0\n"
                        "velkaro_backup_archives{state=\"bad_manifest\"} 0\n"
                        "velkaro_backup_archives{state=\"size_mismatch\"} 1\n"),
              std::string::npos);
    EXPECT_NE(
        text.find("\nvelkaro_backup_newest_created_timestamp_seconds " + std::to_string(kNow - kHour) + "\n"),
        std::string::npos);
    // Both rows count, 2 * 1000 bytes, though one of them is not ok.
    EXPECT_NE(text.find("\nvelkaro_backup_bytes 2000\n"), std::string::npos);
    EXPECT_EQ(text.find("velkaro_backup_newest_verified"), std::string::npos);
    // An engaged false differs from nullopt: the gauge appears with the value 0.
    m.newestVerified = false;
    EXPECT_TRUE(
        prometheusText(m).ends_with("# TYPE velkaro_backup_newest_verified gauge\n"
                                    "velkaro_backup_newest_verified 0\n"));
    const std::string empty = prometheusText(MetricsReport{inventory({}), std::nullopt});
    EXPECT_NE(empty.find("\nvelkaro_backup_newest_created_timestamp_seconds 0\n"), std::string::npos);
}

}  // namespace
}  // namespace velkaro
