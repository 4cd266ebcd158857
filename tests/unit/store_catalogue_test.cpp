/*
 * Checks how a backup directory is read into a catalogue and how the archives past their retention
 * are chosen. readCatalogue joins an archive and its ".json" manifest into one entry, keeps the
 * decoded manifests in records under the same index, and sets apart the remains of unfinished
 * writes and the manifests it could not open. expiredEntries and expiredCandidates return indices,
 * newest first, which the tests turn back into names. The directories are real temporary ones, but
 * the present is the fixed kNow, so ages do not change from run to run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "store/catalogue.h"
#include "store/rfc3339.h"
#include "support.h"

namespace velkaro {
namespace {

using testing::TempDir;
using testing::writeFile;

constexpr Instant kNow{1797336000, 0};  // 2026-12-15T12:00:00Z

// The digest is a filler of the usual 64 digits and does not belong to the archive's content.
// Entries still come out usable, so that state says nothing about whether the content matches.
std::string manifestOf(const std::string& archive, const std::string& createdAt, std::int64_t bytes) {
    return encodeManifest(manifest{createdAt, archive, bytes, std::string(64, 'a'), 0, {}});
}

// The parts of an entry that are compared; its name becomes the map key.
struct Seen {
    ArchiveFile file;
    ManifestState manifest;
    // The size found on disk for a regular file, otherwise 0. The manifest of cp-orphan.dump
    // claims 1 byte, yet the entry has 0 because no archive stands there.
    std::int64_t bytes;
};

// Two entries of the same name would collapse into one key here. The strict order check on the
// entries is what would reveal them.
std::map<std::string, Seen> seen(const Catalogue& c) {
    std::map<std::string, Seen> out;
    for (const CatalogueEntry& e : c.entries)
        out.emplace(std::string(c.archiveName(e)), Seen{e.file, e.state, e.bytes});
    return out;
}

// Every archive name gets one entry that says what stands there and what its manifest says.
TEST(Catalogue, OneEntryPerArchiveNameWithItsManifestsState) {
    TempDir dir;
    const auto put = [&dir](const std::string& name, const std::string& content) {
        writeFile(dir / name, content);
    };
    put("cp-ok.dump", "12345");
    put("cp-ok.dump.json", manifestOf("cp-ok.dump", "2026-12-15T00:00:00Z", 5));
    // A creation time in the future still makes a usable manifest; it is the retention decision
    // that treats it differently.
    put("cp-future.dump", "1");
    put("cp-future.dump.json", manifestOf("cp-future.dump", "2099-01-01T00:00:00+02:00", 1));
    put("cp-bare.dump", "123");
    put("cp-garbage.dump", "1");
    put("cp-garbage.dump.json", "{");
    // This manifest decodes and has a valid time but names cp-ok.dump, so it cannot vouch for the
    // archive it stands beside.
    put("cp-other.dump", "1");
    put("cp-other.dump.json", manifestOf("cp-ok.dump", "2026-12-15T00:00:00Z", 1));
    put("cp-notime.dump", "1");
    put("cp-notime.dump.json", manifestOf("cp-notime.dump", "yesterday", 1));
    put("cp-orphan.dump.json", manifestOf("cp-orphan.dump", "2026-12-15T00:00:00Z", 1));
    put("target", "1");
    // The link leads to a regular file and still counts as other: the archive name itself must be
    // the regular file.
    ASSERT_EQ(::symlink("target", (dir / "cp-link.dump").c_str()), 0);
    put("cp-link.dump.json", manifestOf("cp-link.dump", "2026-12-15T00:00:00Z", 1));
    ASSERT_EQ(::mkdir((dir / "cp-dir.dump").c_str(), 0700), 0);
    put("cp-nojson.dump", "1");
    // A directory in the manifest's place is reported as undecodable, whereas the dangling link
    // below is unreadable and also brings an error.
    ASSERT_EQ(::mkdir((dir / "cp-nojson.dump.json").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "cp-dangling.dump.json").c_str()), 0);
    // Names with these endings get no entry and are expected among the leftovers. The two names
    // after them lack the exact lower-case prefix and appear nowhere.
    put("cp-killed.dump.partial", "half");
    put("cp-killed.dump.json.tmp", "half");
    put("unrelated.dump", "1");
    put("CP-upper.dump", "1");

    const auto c = readCatalogue(dir.path(), true);
    ASSERT_TRUE(c) << c.error().text;

    using File = ArchiveFile;
    using State = ManifestState;
    const std::map<std::string, Seen> want = {
        {"cp-bare.dump", {File::regular, State::missing, 3}},
        {"cp-dangling.dump", {File::missing, State::unreadable, 0}},
        {"cp-dir.dump", {File::other, State::missing, 0}},
        {"cp-future.dump", {File::regular, State::usable, 1}},
        {"cp-garbage.dump", {File::regular, State::undecodable, 1}},
        {"cp-link.dump", {File::other, State::usable, 0}},
        {"cp-nojson.dump", {File::regular, State::undecodable, 1}},
        {"cp-notime.dump", {File::regular, State::noCreatedAt, 1}},
        {"cp-ok.dump", {File::regular, State::usable, 5}},
        {"cp-orphan.dump", {File::missing, State::usable, 0}},
        {"cp-other.dump", {File::regular, State::namesAnother, 1}},
    };
    const auto got = seen(*c);
    // Equal sizes, together with finding each wanted name below, rule out an extra entry.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, w] : want) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(got.contains(name));
        const Seen& g = got.at(name);
        EXPECT_EQ(g.file, w.file);
        EXPECT_EQ(g.manifest, w.manifest);
        EXPECT_EQ(g.bytes, w.bytes);
    }
    // Entries come in name order, and the records line up with them.
    for (std::size_t i = 1; i < c->entries.size(); ++i)
        EXPECT_LT(c->archiveName(c->entries[i - 1]), c->archiveName(c->entries[i]));
    // An entry and its record share an index, so sorting or filtering one without the other would
    // pair archives with foreign manifests.
    ASSERT_EQ(c->records.size(), c->entries.size());
    for (std::size_t i = 0; i < c->entries.size(); ++i) {
        // Only a usable manifest is sure to name its own archive; the one beside cp-other.dump
        // does not.
        if (c->entries[i].state == State::usable) {
            EXPECT_EQ(c->records[i].Archive, c->archiveName(c->entries[i]));
        }
    }

    // These indices point into listing.entries, the raw directory listing, and not into c->entries
    // as the expired ones do.
    std::vector<std::string> leftovers;
    for (const std::uint32_t i : c->leftovers)
        leftovers.emplace_back(c->listing.name(c->listing.entries[i]));
    EXPECT_EQ(leftovers, (std::vector<std::string>{"cp-killed.dump.json.tmp", "cp-killed.dump.partial"}));
    ASSERT_EQ(c->unreadable.size(), 1U);
    EXPECT_EQ(c->unreadable[0].error.text,
              "open " + (dir / "cp-dangling.dump.json") + ": no such file or directory");
}

// The decision names what retention deletes; keeping fewer answers "what would the next run
// delete", whose own new archive takes one of the two kept places.
TEST(Catalogue, ExpiredEntriesNewestFirst) {
    const TempDir dir;
    // Seen from kNow, "a" is half a day old, "b" 44.5 days, "c" 75.5 and "d" 105.5, while "f" lies
    // in the future. Over 14 days with two kept, "a" and "b" stay and "c" and "d" expire. With one
    // kept, "b" expires too, unless the period is 60 days. "f" neither expires nor uses up a kept
    // place.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"a", "2026-12-15T00:00:00Z"}, {"b", "2026-11-01T00:00:00Z"}, {"c", "2026-10-01T00:00:00Z"},
        {"d", "2026-09-01T00:00:00Z"}, {"f", "2099-01-01T00:00:00Z"},
    };
    for (const auto& [id, createdAt] : pairs) {
        writeFile(dir / ("cp-" + id + ".dump"), "x");
        writeFile(dir / ("cp-" + id + ".dump.json"), manifestOf("cp-" + id + ".dump", createdAt, 1));
    }
    const auto c = readCatalogue(dir.path(), false);
    ASSERT_TRUE(c);
    const auto names = [&c](const std::vector<std::uint32_t>& expired) {
        std::vector<std::string> out;
        out.reserve(expired.size());
        for (const std::uint32_t i : expired)
            out.emplace_back(c->archiveName(c->entries[i]));
        return out;
    };
    EXPECT_EQ(names(expiredEntries(*c, kNow, 14)), (std::vector<std::string>{"cp-c.dump", "cp-d.dump"}));
    EXPECT_EQ(names(expiredEntries(*c, kNow, 14, 1)),
              (std::vector<std::string>{"cp-b.dump", "cp-c.dump", "cp-d.dump"}));
    EXPECT_EQ(names(expiredEntries(*c, kNow, 60, 1)), (std::vector<std::string>{"cp-c.dump", "cp-d.dump"}));
    EXPECT_TRUE(expiredEntries(*c, kNow, 365).empty());
}

// The decision that the directory and the remote store share, over plain candidates: each row a
// set of ages in days (negative: dated in the future), the retention days, how many are kept,
// and the names expired, newest first.
TEST(ExpiredCandidates, Table) {
    constexpr std::int64_t kDay = 86'400;
    struct Case {
        std::vector<std::pair<std::string, std::int64_t>> ages;  // name, age in seconds
        int days;
        int kept;
        std::vector<std::string> expired;
    };
    // In the row with four names, "c" and "d" take the two kept places. The period is 14 * 86,400
    // = 1,209,600 seconds: "a" has reached it and expires, while "b" is one second short and
    // stays.
    const std::vector<Case> cases = {
        {{}, 14, 2, {}},
        {{{"a", 30 * kDay}}, 14, 0, {"a"}},
        {{{"a", 30 * kDay}, {"b", 20 * kDay}}, 14, 2, {}},  // the two newest stay whatever their age
        {{{"a", 30 * kDay}, {"b", 20 * kDay}, {"c", 1 * kDay}}, 14, 2, {"a"}},
        {{{"a", 14 * kDay}, {"b", 14 * kDay - 1}, {"c", 0}, {"d", 0}},
         14,
         2,
         {"a"}},  // exactly the period counts
        {{{"c", 30 * kDay}, {"a", 40 * kDay}, {"b", 20 * kDay}}, 1, 0, {"b", "c", "a"}},  // out of order
        {{{"b", 20 * kDay}, {"a", 20 * kDay}, {"c", 20 * kDay}}, 1, 1, {"b", "c"}},  // equal instants by name
        {{{"a", -kDay}, {"b", 30 * kDay}, {"c", 20 * kDay}}, 14, 1, {"b"}},  // the future is no candidate
        {{{"a", 30 * kDay}, {"b", 20 * kDay}}, 14, -3, {"b", "a"}},          // a negative count keeps none
    };
    for (const Case& c : cases) {
        std::vector<RetentionCandidate> candidates;
        candidates.reserve(c.ages.size());
        // Subtracting the age from the present turns a negative age into a future instant.
        for (const auto& [name, age] : c.ages)
            candidates.push_back({Instant{kNow.seconds - age, 0}, name});
        std::vector<std::string> got;
        // The indices refer to the candidates in the order they were passed, not to a sorted copy.
        // For ages of 30, 40 and 20 days the result is 2, 0, 1, which reads "b", "c", "a".
        for (const std::uint32_t i : expiredCandidates(candidates, kNow, c.days, c.kept))
            got.emplace_back(candidates[i].name);
        EXPECT_EQ(got, c.expired) << "case with " << c.ages.size() << " candidates, kept " << c.kept;
    }
}

// A directory that cannot be opened is an error and must not pass for an empty catalogue.
TEST(Catalogue, DirectoryThatCannotBeRead) {
    const TempDir dir;
    const auto c = readCatalogue(dir / "missing", false);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text, "open " + (dir / "missing") + ": no such file or directory");
}

// Nothing is asked of the part between "cp-" and ".dump", which may even be empty.
TEST(IsArchiveName, PrefixAndSuffixOnly) {
    EXPECT_TRUE(isArchiveName("cp-20261215T071456Z.dump"));
    EXPECT_TRUE(isArchiveName("cp-.dump"));  // what the catalogue lists, verify takes too
    EXPECT_FALSE(isArchiveName("cp-x.dump.json"));
    EXPECT_FALSE(isArchiveName("cp-x.partial"));
    EXPECT_FALSE(isArchiveName("x.dump"));
    EXPECT_FALSE(isArchiveName("cp-.dum"));
}

// The form is "cp-", eight digits, "T", six digits, "Z-", sixteen lower-case hex digits and
// ".dump", 41 characters in all. It is stricter than isArchiveName, which accepts "cp-.dump".
TEST(IsRunArchiveName, ExactlyTheFormARunGives) {
    const struct {
        const char* name;
        bool taken;
    } cases[] = {
        {"cp-20261215T071456Z-3f9c0a7b12d4e856.dump", true},
        {"cp-99999999T999999Z-0123456789abcdef.dump", true},  // digits only; the date is the manifest's
        {"cp-zzz.dump", false},
        {"cp-.dump", false},
        {"cp-20261215T071456Z-3F9C0A7B12D4E856.dump", false},   // upper-case hex
        {"cp-20261215T071456Z-3f9c0a7b12d4e85.dump", false},    // 15 hex
        {"cp-20261215T071456Z-3f9c0a7b12d4e8567.dump", false},  // 17 hex
        {"cp-20261215t071456Z-3f9c0a7b12d4e856.dump", false},
        {"cp-2026121XT071456Z-3f9c0a7b12d4e856.dump", false},
        {"cp-20261215T071456Z-3f9c0a7b12d4e85g.dump", false},
        {"cp-20261215T071456Z-3f9c0a7b12d4e856.dumq", false},
        {"cp-20261215T071456Z_3f9c0a7b12d4e856.dump", false},
        {"xp-20261215T071456Z-3f9c0a7b12d4e856.dump", false},
        {"a/cp-20261215T071456Z-3f9c0a7b.dump", false},
        {"cp-20261215T071456Z-3f9c0a7b12d4e856.dump.json", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isRunArchiveName(c.name), c.taken) << c.name;
}

}  // namespace
}  // namespace velkaro
