// What the backup directory holds, as the companion command shows it: every archive with its
// state and whether the next velkaro-backup run would delete it, the leftovers of killed runs and
// the manifests without an archive. Computed once from the catalogue that retention reads, so
// `list`, `check` and `metrics` can disagree neither with each other nor with retention.
// Reading changes nothing in the directory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/remote_settings.h"
#include "sys/clock.h"
#include "sys/error.h"

namespace velkaro {

enum class ArchiveState : std::uint8_t {
    ok,            // the manifest decodes, names this archive, dates it, and its bytes are the file's size
    noManifest,    // there is no "<archive>.json"
    badManifest,   // it cannot be read, does not decode, names another archive or has no usable created_at
    sizeMismatch,  // a usable manifest whose bytes differ from the file's size
    // The remote store's only (archives/bucket/remote_store.h): stored otherwise than the local setting says,
    // a manifest without a signature (or read without the public key), one wrongly signed.
    wrongEncryption,
    unsignedManifest,
    badSignature,
};
// How many states there are: a new one goes last, before this count.
constexpr std::size_t kArchiveStates = static_cast<std::size_t>(ArchiveState::badSignature) + 1;
// The states a directory's archive can have; the ones after them are the store's only.
constexpr std::size_t kLocalArchiveStates = static_cast<std::size_t>(ArchiveState::sizeMismatch) + 1;

// "ok", "no-manifest", "bad-manifest", "size-mismatch", "wrong-encryption", "unsigned",
// "bad-signature".
std::string_view stateName(ArchiveState state);

struct ArchiveRow {
    std::string name;  // "cp-*.dump", a regular file
    ArchiveState state = ArchiveState::ok;
    std::string problem;                // for a bad manifest: what is wrong with it
    std::optional<Instant> created;     // the manifest's created_at, where it gives a usable one
    std::int64_t bytes = 0;             // the file's size
    std::int64_t manifestBytes = 0;     // what a usable manifest says the size is (0 without one)
    std::optional<std::string> sha256;  // the manifest's sha256, where a manifest of this archive gives one
    bool expired = false;               // the next velkaro-backup run deletes it
    // The store's: the rules that keep it (archives/bucket/tiers.h KeepRules), 0 when it expires or is no
    // candidate of retention.
    std::uint8_t keptBy = 0;
};

// Why a row that is not ok is never read, in the same words whichever store it is in: "no
// manifest", "manifest <problem>", "size differs from the manifest: N bytes, manifest says M", or
// "<state>: <problem>" for what only the store's manifests can say (encryption, signature).
std::string whyNotOk(const ArchiveRow& row);

// The two newest of `indices` into `rows` by created_at (each has one), the earlier index first
// among equals: the copies that retention keeps whatever their age.
std::vector<std::size_t> twoNewest(std::vector<std::size_t> indices, const std::vector<ArchiveRow>& rows);

struct Inventory {
    std::string directory;
    Instant now;
    std::optional<int> retentionDays;          // none when the setting is invalid: then nothing is expired
    std::string retentionProblem;              // why it is invalid
    bool keepJudged = false;                   // the store's: every candidate's keptBy is said
    std::array<int, kTiers> keep{};            // the store's tiers, per Tier (0: none kept)
    std::vector<ArchiveRow> archives;          // newest first by name (the names carry the UTC time)
    std::vector<std::string> leftovers;        // "cp-*.partial" and "cp-*.json.tmp", by name
    std::vector<std::string> orphanManifests;  // "cp-*.dump.json" without a regular archive, by name
};

// Reads `dir` as of `now`, with the retention days of config/settings.h retentionDaysSetting
// (its error is kept as the problem). `expired` says what the next run
// deletes: that run first publishes its own archive, which takes one of the two places retention
// always keeps. Without `withDigests` the rows carry no sha256, which spares the decoded manifests
// of a large directory. Errors: the directory cannot be opened or listed.
Result<Inventory> takeInventory(const std::string& dir, const Instant& now, const Result<int>& retention,
                                bool withDigests = true);

// The archives of `dir` and their states only, for a choice that does not ask what retention
// deletes: nothing is expired, no retention problem is said, and `now` is left unset.
Result<Inventory> takeInventory(const std::string& dir, bool withDigests);

// The facts that check and metrics judge, drawn from an inventory. Newest and oldest are among
// the `ok` archives, by name (the names carry the UTC time of the run).
struct InventorySummary {
    std::size_t archives = 0;                           // archive files
    std::array<std::size_t, kArchiveStates> byState{};  // indexed by ArchiveState
    const ArchiveRow* newestOk = nullptr;               // points into the inventory
    const ArchiveRow* oldestOk = nullptr;
    std::int64_t bytes = 0;  // the sizes of all archive files
    std::size_t expired = 0;
    [[nodiscard]] std::size_t ok() const { return byState[static_cast<std::size_t>(ArchiveState::ok)]; }
};

InventorySummary summarize(const Inventory& inv);

}  // namespace velkaro
