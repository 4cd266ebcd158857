/*
 * Checks that a file is replaced as a whole or left as it was, by way of a transient file beside
 * the target that is renamed over it. writeAtomic uses the target's name plus .tmp and refuses
 * when that name is taken, while replaceFile goes on despite a leftover. The tests compare
 * content, permission bits and the set of names in the directory, so a transient left behind shows
 * up as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "store/atomic_write.h"
#include "support.h"
#include "unprivileged.h"

namespace velkaro {
namespace {

using testing::exists;
using testing::namesIn;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

mode_t permissionBits(const std::string& path) {
    struct stat st{};
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failed
    // stat the zeroed struct gives mode 0, which matches none of the modes expected here.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Whatever stands at the transient name blocks the write, and neither it nor the target moves:
// it may be another writer's file in the making, and a link there is never followed.
TEST(WriteAtomic, AnythingAtTheTransientNameRefusesAndIsLeftAlone) {
    const struct {
        const char* what;
        std::function<void(const TempDir&)> place;
        std::function<void(const TempDir&)> check;
    } cases[] = {
        {"file", [](const TempDir& d) { writeFile(d / "m.json.tmp", "half"); },
         [](const TempDir& d) { EXPECT_EQ(readFile(d / "m.json.tmp"), "half"); }},
        {"directory",
         [](const TempDir& d) {
             ASSERT_EQ(::mkdir((d / "m.json.tmp").c_str(), 0700), 0);
             writeFile(d / "m.json.tmp/inner", "x");
         },
         [](const TempDir& d) { EXPECT_EQ(readFile(d / "m.json.tmp/inner"), "x"); }},
        {"symlink to a file",
         [](const TempDir& d) {
             // A write that followed the link would overwrite victim, so both its content and the
             // link's target are checked afterwards.
             writeFile(d / "victim", "keep");
             ASSERT_EQ(::symlink((d / "victim").c_str(), (d / "m.json.tmp").c_str()), 0);
         },
         [](const TempDir& d) {
             EXPECT_EQ(readFile(d / "victim"), "keep");
             EXPECT_EQ(std::filesystem::read_symlink(d / "m.json.tmp"), d / "victim");
         }},
        {"dangling symlink",
         [](const TempDir& d) {
             ASSERT_EQ(::symlink((d / "nowhere").c_str(), (d / "m.json.tmp").c_str()), 0);
         },
         [](const TempDir& d) {
             // Opening with O_CREAT but without O_EXCL would create this file through the dangling
             // link.
             EXPECT_FALSE(exists(d / "nowhere"));
             EXPECT_EQ(std::filesystem::read_symlink(d / "m.json.tmp"), d / "nowhere");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        writeFile(dir / "m.json", "old");
        c.place(dir);
        // Taken after place(), so the listing includes the blocking entry and the comparison below
        // shows both a removed and an added name.
        const auto before = namesIn(dir.path());

        auto result = writeAtomic(dir / "m.json", "new");

        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, "open " + (dir / "m.json.tmp") + ": file exists");
        EXPECT_EQ(readFile(dir / "m.json"), "old");
        EXPECT_EQ(namesIn(dir.path()), before);
        c.check(dir);
    }
}

TEST(WriteAtomic, ReplacesAnExistingFileWithOwnerOnlyBits) {
    const TempDir dir;
    writeFile(dir / "m.json", "old content, longer than the new");
    // The old file's wider mode must not carry over: the result has 0600.
    ASSERT_EQ(::chmod((dir / "m.json").c_str(), 0644), 0);

    ASSERT_TRUE(writeAtomic(dir / "m.json", "new"));

    EXPECT_EQ(readFile(dir / "m.json"), "new");
    EXPECT_EQ(permissionBits(dir / "m.json"), 0600U);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"m.json"});
}

// A file for other readers (a metrics textfile) gets its bits whatever the umask took away, and
// a transient that a killed writer left behind blocks nothing and is not touched.
TEST(ReplaceFile, AWiderModeSurvivesARestrictiveUmaskAndALeftoverBlocksNothing) {
    const TempDir dir;
    writeFile(dir / "drill.prom.Ab12Cd", "killed writer's");
    // With this umask a file created with 0644 ends up as 0600, so the mode has to be set again
    // after creation. The umask belongs to the whole process and is put back before the ASSERT,
    // which could leave the test early.
    const mode_t old = ::umask(077);
    auto written = replaceFile(dir / "drill.prom", "x 1\n", 0644);
    // The second write finds the target in place and must replace it.
    if (written) written = replaceFile(dir / "drill.prom", "x 2\n", 0644);
    ::umask(old);
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(readFile(dir / "drill.prom"), "x 2\n");
    EXPECT_EQ(permissionBits(dir / "drill.prom"), 0644U);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"drill.prom", "drill.prom.Ab12Cd"}));
}

TEST(WriteAtomic, EmptyContentMakesAnEmptyFile) {
    const TempDir dir;
    ASSERT_TRUE(writeAtomic(dir / "m.json", ""));
    EXPECT_TRUE(exists(dir / "m.json"));
    EXPECT_EQ(readFile(dir / "m.json"), "");
    EXPECT_EQ(permissionBits(dir / "m.json"), 0600U);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"m.json"});
}

TEST(WriteAtomic, ContentIsWrittenWhole) {
    const TempDir dir;
    // Seven bytes over 3 MiB make the size no multiple of a usual buffer size. The pattern repeats
    // after 251 bytes, a prime, so a block of a power of two that is lost, doubled or shifted
    // changes the content. The first byte is a NUL, which shows that the length counts and not a
    // terminator.
    std::string content(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 131 % 251);
    ASSERT_TRUE(writeAtomic(dir / "big", content));
    EXPECT_EQ(readFile(dir / "big"), content);
}

TEST(WriteAtomic, DirectoryAtTheTargetFailsTheRenameAndRemovesTheTransientFile) {
    const TempDir dir;
    ASSERT_EQ(::mkdir((dir / "m.json").c_str(), 0700), 0);
    writeFile(dir / "m.json/inner", "x");

    auto result = writeAtomic(dir / "m.json", "new");

    ASSERT_FALSE(result);
    // The expected reason is "file exists", although rename(2) reports a file moved onto a
    // directory as "is a directory"; passing that reason on unchanged would break this test. The
    // transient was made by this call, so it is removed, unlike one that was found there.
    EXPECT_EQ(result.error().text,
              "rename " + (dir / "m.json.tmp") + " " + (dir / "m.json") + ": file exists");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"m.json"});
    EXPECT_EQ(namesIn(dir / "m.json"), std::set<std::string>{"inner"});
}

TEST(WriteAtomic, MissingDirectoryFailsAtCreationAndCreatesNothing) {
    const TempDir dir;
    auto result = writeAtomic(dir / "absent/m.json", "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "open " + (dir / "absent/m.json.tmp") + ": no such file or directory");
    // The missing parent is not created on the way.
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(WriteAtomic, UnwritableDirectoryFailsAtCreation) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    // Root is not held back by directory permission bits, so the write has to run without
    // privileges to fail at all. The lambda hands back text, with "written" standing for an
    // unexpected success.
    const std::string error = runUnprivileged([&] {
        auto result = writeAtomic(dir / "m.json", "new");
        return result ? std::string("written") : result.error().text;
    });
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(error, "open " + (dir / "m.json.tmp") + ": permission denied");
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

}  // namespace
}  // namespace velkaro
