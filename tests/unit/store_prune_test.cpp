#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/manifest.h"
#include "store/prune.h"
#include "store/rfc3339.h"
#include "support.h"
#include "unprivileged.h"

namespace velkaro {
namespace {

using testing::exists;
using testing::namesIn;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr Instant kNow{1797336000, 0};  // 2026-12-15T12:00:00Z

// A backup directory of fabricated archives and manifests.
struct BackupDir {
    TempDir dir;

    static std::string archive(const std::string& id) { return "cp-" + id + ".dump"; }
    [[nodiscard]] std::string path(const std::string& name) const { return dir / name; }

    // An archive "cp-<id>.dump" and its manifest, dated `createdAt`.
    void addPair(const std::string& id, const std::string& createdAt) const {
        addArchive(id);
        addManifest(id, createdAt);
    }
    void addArchive(const std::string& id) const { writeFile(path(archive(id)), "archive " + id); }
    // The manifest of `id`, naming `named` as its archive (by default its own).
    void addManifest(const std::string& id, const std::string& createdAt,
                     const std::string& named = "") const {
        writeFile(path(archive(id) + ".json"), manifestText(named.empty() ? archive(id) : named, createdAt));
    }
    static std::string manifestText(const std::string& archiveName, const std::string& createdAt) {
        return encodeManifest(manifest{createdAt, archiveName, 9, "00", 0, {}});
    }

    [[nodiscard]] std::set<std::string> left() const { return namesIn(dir.path()); }
};

std::set<std::string> pairsOf(const std::vector<std::string>& ids) {
    std::set<std::string> names;
    for (const std::string& id : ids)
        names.insert({BackupDir::archive(id), BackupDir::archive(id) + ".json"});
    return names;
}

class Prune : public ::testing::Test {
protected:
    BackupDir backups;
};

// Which pairs survive follows from their created_at alone; each row is a directory of pairs.
TEST_F(Prune, KeepsTheTwoNewestAndWhatIsYoungerThanThePeriod) {
    const struct {
        const char* what;
        int days;
        std::vector<std::pair<std::string, std::string>> pairs;  // id, created_at
        std::vector<std::string> kept;
    } cases[] = {
        {"two or fewer are never deleted",
         14,
         {{"a", "2020-01-01T00:00:00Z"}, {"b", "2019-01-01T00:00:00Z"}},
         {"a", "b"}},
        {"the two newest stay however old",
         14,
         {{"a", "2020-01-04T00:00:00Z"},
          {"b", "2020-01-03T00:00:00Z"},
          {"c", "2020-01-02T00:00:00Z"},
          {"d", "2020-01-01T00:00:00Z"}},
         {"a", "b"}},
        {"an age of exactly the period is expired, a nanosecond less is not",
         7,
         {{"new", "2026-12-15T12:00:00Z"},
          {"new2", "2026-12-15T11:00:00Z"},
          {"younger", "2026-12-08T12:00:00.000000001Z"},
          {"exact", "2026-12-08T12:00:00Z"},
          {"older", "2026-12-08T11:59:59.999999999Z"}},
         {"new", "new2", "younger"}},
        {"fourteen days",
         14,
         {{"a", "2026-12-15T00:00:00Z"},
          {"b", "2026-12-14T00:00:00Z"},
          {"c", "2026-12-01T12:00:00.000000001Z"},
          {"d", "2026-12-01T12:00:00Z"}},
         {"a", "b", "c"}},
        {"a future created_at is not among the newest and is never deleted",
         14,
         {{"f1", "2026-12-15T12:00:00.000000001Z"},
          {"f2", "2099-01-01T00:00:00Z"},
          {"o1", "2026-11-01T00:00:00Z"},
          {"o2", "2026-10-01T00:00:00Z"},
          {"o3", "2026-09-01T00:00:00Z"}},
         {"f1", "f2", "o1", "o2"}},
        {"one created exactly now counts among the newest",
         14,
         {{"now", "2026-12-15T12:00:00Z"}, {"o1", "2026-11-01T00:00:00Z"}, {"o2", "2026-10-01T00:00:00Z"}},
         {"now", "o1"}},
        {"offsets are compared as the instants they denote",
         14,
         {{"a", "2026-11-01T13:00:00+02:00"},  // 11:00Z
          {"b", "2026-11-01T12:00:00Z"},
          {"c", "2026-11-01T11:30:00-01:00"}},  // 12:30Z
         {"b", "c"}},
        {"fractions are compared to the nanosecond",
         14,
         {{"a", "2026-11-01T12:00:00.000000001Z"},
          {"b", "2026-11-01T12:00:00.000000003Z"},
          {"c", "2026-11-01T12:00:00.000000002Z"}},
         {"b", "c"}},
        {"equal instants keep the name order",
         14,
         {{"b", "2026-11-01T12:00:00Z"}, {"a", "2026-11-01T12:00:00Z"}, {"c", "2026-11-01T12:00:00Z"}},
         {"a", "b"}},
        {"an age beyond 292 years saturates and is expired",
         365,
         {{"a", "2026-12-15T00:00:00Z"},
          {"b", "2026-12-14T00:00:00Z"},
          {"c", "0001-01-01T00:00:00Z"},
          {"d", "0000-01-01T00:00:00+23:59"}},
         {"a", "b"}},
        {"the walk goes on past a young candidate",
         1,
         {{"a", "2026-12-15T11:00:00Z"},
          {"b", "2026-12-15T10:00:00Z"},
          {"c", "2026-12-15T09:00:00Z"},
          {"d", "2026-12-13T00:00:00Z"}},
         {"a", "b", "c"}},
    };
    ASSERT_EQ(parseRfc3339("2026-12-15T12:00:00Z"), kNow);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const BackupDir row;
        for (const auto& [id, createdAt] : c.pairs)
            row.addPair(id, createdAt);

        ASSERT_TRUE(prune(row.dir.path(), kNow, c.days));

        EXPECT_EQ(row.left(), pairsOf(c.kept));
    }
}

TEST_F(Prune, DirectoryThatCannotBeListed) {
    const std::string missing = backups.path("missing");
    auto result = prune(missing, kNow, 14);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "open " + missing + ": no such file or directory");

    const std::string file = backups.path("file");
    writeFile(file, "");
    result = prune(file, kNow, 14);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "open " + file + ": not a directory");
}

// Everything here is old enough to go, yet only real candidates may: a manifest of their own that
// decodes, names them and dates them, beside an archive that is a regular file.
TEST_F(Prune, DeletesOnlyCandidates) {
    const char* old = "2020-01-01T00:00:00Z";
    const BackupDir& b = backups;
    b.addPair("v1", "2026-11-02T00:00:00Z");
    b.addPair("v2", "2026-11-01T00:00:00Z");
    b.addPair("v3", "2026-10-01T00:00:00Z");
    b.addPair("", old);  // "cp-.dump.json", the shortest name that passes

    b.addArchive("garbage");
    writeFile(b.path("cp-garbage.dump.json"), "not json");
    b.addArchive("other");
    b.addArchive("x");
    b.addManifest("other", old, "cp-x.dump");
    b.addArchive("badtime");
    b.addManifest("badtime", "2020-01-01 00:00:00Z");
    b.addArchive("notime");
    writeFile(b.path("cp-notime.dump.json"), R"({"archive":"cp-notime.dump"})");
    b.addManifest("noarchive", old);
    writeFile(b.path("target"), "a regular file");
    ASSERT_EQ(::symlink("target", b.path("cp-link.dump").c_str()), 0);
    b.addManifest("link", old);
    ASSERT_EQ(::mkdir(b.path("cp-dir.dump").c_str(), 0700), 0);
    b.addManifest("dir", old);
    // A transient file of each kind, and an archive with only a transient manifest.
    b.addArchive("partial");
    writeFile(b.path("cp-partial.dump.partial"), "half a dump");
    writeFile(b.path("cp-partial.dump.json.tmp"), BackupDir::manifestText("cp-partial.dump", old));
    // A directory named like a manifest, holding one.
    b.addArchive("subdir");
    ASSERT_EQ(::mkdir(b.path("cp-subdir.dump.json").c_str(), 0700), 0);
    writeFile(b.path("cp-subdir.dump.json/cp-subdir.dump.json"),
              BackupDir::manifestText("cp-subdir.dump", old));
    // Names that miss the test by case or by a byte.
    writeFile(b.path("CP-upper.dump"), "");
    writeFile(b.path("CP-upper.dump.json"), BackupDir::manifestText("CP-upper.dump", old));
    writeFile(b.path("cp-suffix.dump.json~"), BackupDir::manifestText("cp-suffix.dump.json~", old));
    // A pipe named like a manifest, and a link to one: skipped, and never waited on.
    b.addArchive("fifo");
    ASSERT_EQ(::mkfifo(b.path("cp-fifo.dump.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(b.path("pipe").c_str(), 0600), 0);
    b.addArchive("fifolink");
    ASSERT_EQ(::symlink("pipe", b.path("cp-fifolink.dump.json").c_str()), 0);
    // Links to a socket (which cannot even be opened) and to a device (whose open and read
    // could have effects or never end) are passed over without being opened.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = b.path("sock");
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    sockPath.copy(addr.sun_path, sockPath.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    b.addArchive("socklink");
    ASSERT_EQ(::symlink("sock", b.path("cp-socklink.dump.json").c_str()), 0);
    b.addArchive("zero");
    ASSERT_EQ(::symlink("/dev/zero", b.path("cp-zero.dump.json").c_str()), 0);
    // Past a mebibyte a manifest counts as one that does not decode, however valid it is.
    b.addArchive("huge");
    writeFile(b.path("cp-huge.dump.json"), R"({"pad":")" + std::string(std::size_t{1024} * 1024, 'p') +
                                               R"(","archive":"cp-huge.dump","created_at":")" + old +
                                               R"("})");
    const std::set<std::string> untouched = [&] {
        std::set<std::string> names = b.left();
        for (const std::string& gone : pairsOf({"v3", ""}))
            names.erase(gone);
        return names;
    }();

    // Opening a pipe for reading waits for a writer; should pruning do so, play the writer, fail
    // the test and let it finish.
    auto pruned = std::async(std::launch::async, [&] { return prune(b.dir.path(), kNow, 14); });
    if (pruned.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        ADD_FAILURE() << "pruning waits on a pipe";
        for (const char* pipe : {"pipe", "cp-fifo.dump.json"})
            ::close(::open(b.path(pipe).c_str(), O_WRONLY | O_NONBLOCK));
    }
    const auto result = pruned.get();
    ::close(sock);
    ASSERT_TRUE(result) << result.error().text;

    EXPECT_EQ(b.left(), untouched);
    EXPECT_EQ(readFile(b.path("target")), "a regular file");
    EXPECT_EQ(namesIn(b.path("cp-subdir.dump.json")), std::set<std::string>{"cp-subdir.dump.json"});
}

TEST_F(Prune, ManifestIsReadThroughASymbolicLink) {
    const BackupDir& b = backups;
    b.addPair("a", "2026-11-02T00:00:00Z");
    b.addPair("b", "2026-11-01T00:00:00Z");
    b.addArchive("linked");
    ASSERT_EQ(::mkdir(b.path("elsewhere").c_str(), 0700), 0);
    writeFile(b.path("elsewhere/m.json"), BackupDir::manifestText("cp-linked.dump", "2020-01-01T00:00:00Z"));
    ASSERT_EQ(::symlink("elsewhere/m.json", b.path("cp-linked.dump.json").c_str()), 0);

    ASSERT_TRUE(prune(b.dir.path(), kNow, 14));

    // The link goes with its archive; what it pointed to stays.
    std::set<std::string> want = pairsOf({"a", "b"});
    want.insert("elsewhere");
    EXPECT_EQ(b.left(), want);
    EXPECT_TRUE(exists(b.path("elsewhere/m.json")));
}

// Nothing but the whole text decides: a valid record after a long member, or garbage after one.
TEST_F(Prune, ReadsEachManifestWhole) {
    const std::string padding = R"("padding":")" + std::string(200'000, 'p') + R"(",)";
    const char* old = "2020-01-01T00:00:00Z";
    const BackupDir& b = backups;
    b.addPair("a", "2026-11-02T00:00:00Z");
    b.addPair("b", "2026-11-01T00:00:00Z");
    b.addArchive("long");
    writeFile(b.path("cp-long.dump.json"),
              "{" + padding + R"("archive":"cp-long.dump","created_at":")" + old + "\"}");
    b.addArchive("tail");
    writeFile(b.path("cp-tail.dump.json"),
              BackupDir::manifestText("cp-tail.dump", old) + std::string(200'000, ' ') + "x");

    ASSERT_TRUE(prune(b.dir.path(), kNow, 14));

    EXPECT_EQ(b.left(), pairsOf({"a", "b", "tail"}));
}

// A manifest-named entry that cannot be read stops pruning before anything is deleted, until
// someone removes it.
TEST_F(Prune, UnreadableManifestEndsPruningWithNothingDeleted) {
    const struct {
        const char* what;
        std::function<void(const BackupDir&)> place;  // at "cp-m.dump.json"
        const char* error;
    } cases[] = {
        {"dangling symlink",
         [](const BackupDir& b) { ASSERT_EQ(::symlink("nowhere", b.path("cp-m.dump.json").c_str()), 0); },
         "open %: no such file or directory"},
        {"symlink to a directory",
         [](const BackupDir& b) {
             ASSERT_EQ(::mkdir(b.path("subdir").c_str(), 0700), 0);
             ASSERT_EQ(::symlink("subdir", b.path("cp-m.dump.json").c_str()), 0);
         },
         "read %: is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const BackupDir row;
        for (const char* id : {"a", "b", "c", "x", "y", "z"})
            row.addPair(id, "2020-01-01T00:00:00Z");
        c.place(row);
        const auto before = row.left();

        auto result = prune(row.dir.path(), kNow, 14);

        ASSERT_FALSE(result);
        std::string want = c.error;
        want.replace(want.find('%'), 1, row.path("cp-m.dump.json"));
        EXPECT_EQ(result.error().text, want);
        EXPECT_EQ(row.left(), before);
    }
}

TEST_F(Prune, ManifestWithoutReadPermissionEndsPruning) {
    for (const char* id : {"a", "b", "c"})
        backups.addPair(id, "2020-01-01T00:00:00Z");
    ASSERT_EQ(::chmod(backups.path("cp-b.dump.json").c_str(), 0), 0);
    ASSERT_EQ(::chmod(backups.dir.path().c_str(), 0755), 0);  // the unprivileged side may list it

    const std::string error = runUnprivileged([&] {
        auto result = prune(backups.dir.path(), kNow, 14);
        return result ? std::string("pruned") : result.error().text;
    });

    EXPECT_EQ(error, "open " + backups.path("cp-b.dump.json") + ": permission denied");
    EXPECT_EQ(backups.left(), pairsOf({"a", "b", "c"}));
}

// Sets or clears the immutable flag, which makes unlink fail even for root; false when the
// file system or the privileges do not allow it.
bool setImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

TEST_F(Prune, FirstFailedRemovalEndsPruning) {
    const struct {
        const char* stuck;  // the file of "e2" that cannot be removed
        std::set<std::string> left;
    } cases[] = {
        {"cp-e2.dump", pairsOf({"n1", "n2", "e2", "e3"})},
        {"cp-e2.dump.json",
         [] {
             std::set<std::string> s = pairsOf({"n1", "n2", "e3"});
             s.insert("cp-e2.dump.json");
             return s;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stuck);
        const BackupDir row;
        row.addPair("n1", "2026-12-15T00:00:00Z");
        row.addPair("n2", "2026-12-14T00:00:00Z");
        row.addPair("e1", "2020-01-03T00:00:00Z");
        row.addPair("e2", "2020-01-02T00:00:00Z");
        row.addPair("e3", "2020-01-01T00:00:00Z");
        const std::string stuck = row.path(c.stuck);
        if (!setImmutable(stuck, true)) GTEST_SKIP() << "no immutable flag here";

        auto result = prune(row.dir.path(), kNow, 14);
        setImmutable(stuck, false);

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, "remove " + stuck + ": operation not permitted");
        EXPECT_EQ(row.left(), c.left);
    }
}

// A roles file goes with its expired pair, one beside a kept pair stays, and a pair without one
// is pruned as before; one that cannot be removed ends pruning before its manifest goes.
TEST_F(Prune, DeletesTheRolesFileWithItsPair) {
    backups.addPair("n1", "2026-12-15T00:00:00Z");
    backups.addPair("n2", "2026-12-14T00:00:00Z");
    backups.addPair("e1", "2020-01-02T00:00:00Z");
    backups.addPair("e2", "2020-01-01T00:00:00Z");
    for (const char* id : {"n1", "e1"})
        writeFile(backups.path(BackupDir::archive(id) + ".roles"), "roles");
    ASSERT_TRUE(prune(backups.dir.path(), kNow, 14));
    std::set<std::string> want = pairsOf({"n1", "n2"});
    want.insert("cp-n1.dump.roles");
    EXPECT_EQ(backups.left(), want);

    const BackupDir stuckRow;
    stuckRow.addPair("n1", "2026-12-15T00:00:00Z");
    stuckRow.addPair("n2", "2026-12-14T00:00:00Z");
    stuckRow.addPair("e1", "2020-01-02T00:00:00Z");
    const std::string stuck = stuckRow.path("cp-e1.dump.roles");
    writeFile(stuck, "roles");
    if (!setImmutable(stuck, true)) GTEST_SKIP() << "no immutable flag here";
    auto result = prune(stuckRow.dir.path(), kNow, 14);
    setImmutable(stuck, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "remove " + stuck + ": operation not permitted");
    // The roles file goes first, so a failure there leaves the expired pair whole.
    want = pairsOf({"n1", "n2", "e1"});
    want.insert("cp-e1.dump.roles");
    EXPECT_EQ(stuckRow.left(), want);
}

}  // namespace
}  // namespace velkaro
