/*
 * Renders an inventory and its summary as gauges in the Prometheus text format, for either the
 * backup directory or the remote store. prometheusText runs from top to bottom and appends to one
 * string: gauge writes a metric's heading, then sample writes its values. That order has to hold
 * for each metric, since the format wants the TYPE line ahead of the first sample. The scope picks
 * the name prefix, the help wording and which series appear at all.
 */
#include "render/metrics.h"

#include <array>
#include <cstdint>

#include "archives/bucket/tiers.h"
#include "archives/inventory.h"
#include "render/text.h"

namespace velkaro {
namespace {

void gauge(std::string& out, std::string_view name, std::string_view help) {
    appendGauge(out, name, help);
}

void sample(std::string& out, std::string_view name, std::int64_t value) {
    appendSample(out, name, std::to_string(value));
}

// Seconds since the epoch of an `ok` row's created_at (which it always has); 0 for none.
std::int64_t createdSeconds(const ArchiveRow* row) {
    return row != nullptr && row->created ? row->created->seconds : 0;
}

// The labels must differ from one another, because two states with the same label would give the
// same series twice in one report. The switch has no default, so a compiler that warns about
// unhandled enumerators points at a state added without a label here.
std::string_view metricLabel(ArchiveState state) {
    switch (state) {
        case ArchiveState::ok: return "ok";
        case ArchiveState::noManifest: return "no_manifest";
        case ArchiveState::badManifest: return "bad_manifest";
        case ArchiveState::sizeMismatch: return "size_mismatch";
        case ArchiveState::wrongEncryption: return "wrong_encryption";
        case ArchiveState::unsignedManifest: return "unsigned";
        case ArchiveState::badSignature: return "bad_signature";
    }
    return "ok";
}

}  // namespace

std::string prometheusText(const MetricsReport& m, MetricsScope scope) {
    const Inventory& inv = m.inventory;
    const InventorySummary s = summarize(inv);
    const bool local = scope == MetricsScope::local;
    // Each series name starts with this prefix, which keeps the two scopes apart when both are
    // collected. The local prefix is also the beginning of the remote one, so a query matching
    // velkaro_backup_.* picks up both.
    const std::string p = local ? "velkaro_backup_" : "velkaro_backup_remote_";
    const auto help = [local](std::string_view directory, std::string_view store) {
        return local ? directory : store;
    };
    std::string out;
    // The loop below turns its index back into an ArchiveState, so byState has to follow the order
    // of the enumerators, with the states a directory can have at the front. A state with no
    // archives is written as 0, which keeps its series from disappearing between runs.
    gauge(out, p + "archives",
          help("Archive files in the backup directory, by the state of their manifest.",
               "Archive objects in the remote store, by the state of their manifest."));
    // A directory never holds the store's own states: its series stay as they were.
    for (std::size_t i = 0; i < (local ? kLocalArchiveStates : std::size(s.byState)); ++i)
        sample(out, p + "archives{state=\"" + std::string(metricLabel(static_cast<ArchiveState>(i))) + "\"}",
               static_cast<std::int64_t>(s.byState[i]));
    gauge(
        out, p + "newest_created_timestamp_seconds",
        help("Manifest created_at of the newest ok archive, in seconds since the epoch; 0 when none is ok.",
             "Manifest created_at of the newest ok archive in the remote store, in seconds since the epoch; "
             "0 when none is ok."));
    // createdSeconds turns a null newestOk into 0 and drops any fraction of a second. A query that
    // subtracts this value from the current time then sees an enormous age when no archive is ok,
    // so an alert on old backups fires in that case too.
    sample(out, p + "newest_created_timestamp_seconds", createdSeconds(s.newestOk));
    gauge(out, p + "newest_bytes",
          help("Size of the newest ok archive in bytes; 0 when none is ok.",
               "Size of the newest ok archive in the remote store in bytes (before encryption); 0 when none "
               "is ok."));
    sample(out, p + "newest_bytes", s.newestOk ? s.newestOk->bytes : 0);
    gauge(
        out, p + "oldest_created_timestamp_seconds",
        help("Manifest created_at of the oldest ok archive, in seconds since the epoch; 0 when none is ok.",
             "Manifest created_at of the oldest ok archive in the remote store, in seconds since the epoch; "
             "0 when none is ok."));
    sample(out, p + "oldest_created_timestamp_seconds", createdSeconds(s.oldestOk));
    gauge(out, p + "bytes",
          help("Sizes of all archive files in the backup directory, in bytes.",
               "Sizes of all archive objects in the remote store, in bytes."));
    sample(out, p + "bytes", s.bytes);
    gauge(out, p + "expired_archives",
          help("Archives that the next velkaro-backup run deletes.",
               "Archives that the next push deletes from the remote store."));
    sample(out, p + "expired_archives", static_cast<std::int64_t>(s.expired));
    if (!local) {  // the directory keeps by days alone
        gauge(out, p + "kept_archives",
              "Archives in the remote store that each retention rule keeps (newest, days, or a tier); a copy "
              "kept by several rules counts under each.");
        // keptBy holds one bit per rule, and a row adds 1 under each bit it has set. With one copy
        // kept by newest and days and another by days alone, newest gets 1 and days gets 2: three
        // in all from two copies, so the sum over the rules is not a number of archives. The
        // braces start the counts at zero.
        std::array<std::int64_t, kKeepRules> kept{};
        for (const ArchiveRow& row : inv.archives) {
            for (std::size_t r = 0; r < kKeepRules; ++r)
                kept[r] += (row.keptBy & ruleBit(static_cast<KeepRule>(r))) != 0 ? 1 : 0;
        }
        // Rules that keep nothing are written too, as 0.
        for (std::size_t r = 0; r < kKeepRules; ++r)
            sample(out,
                   p + "kept_archives{rule=\"" + std::string(keepRuleName(static_cast<KeepRule>(r))) + "\"}",
                   kept[r]);
    }
    if (local) {  // a store has no half-written files: an upload is complete or invisible
        gauge(out, p + "leftover_files", "Files left by killed runs (*.partial, *.json.tmp).");
        sample(out, p + "leftover_files", static_cast<std::int64_t>(inv.leftovers.size()));
    }
    gauge(out, p + "orphan_manifests",
          help("Manifests without an archive beside them.",
               "Manifests in the remote store without their object."));
    sample(out, p + "orphan_manifests", static_cast<std::int64_t>(inv.orphanManifests.size()));
    // Tests whether a verification result is there, not whether it was good. Without one the
    // metric is left out altogether, since a 0 would report a failed verification.
    if (m.newestVerified) {
        gauge(
            out, p + "newest_verified",
            help(
                "1 when the newest ok archive passed verification (size, SHA-256, pg_restore --list), else "
                "0.",
                "1 when the newest ok archive object in the remote store reads back with its manifest's size "
                "and SHA-256, else 0."));
        // The dereference reads the verdict itself; the test above only showed that there is one.
        sample(out, p + "newest_verified", *m.newestVerified ? 1 : 0);
    }
    return out;
}

}  // namespace velkaro
