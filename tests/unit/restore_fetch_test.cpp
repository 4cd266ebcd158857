/*
 * Runs fetch() against a temporary directory and checks both the returned result and the names
 * left in "out" afterwards. The fixture plays the store: its source hands over an open descriptor
 * and a claimed size as if the archive had just been verified. The fixture's fields steer that
 * source, and since it reads them when it is invoked, a test sets them before calling fetch. The
 * count of invocations shows whether fetch got as far as asking for the archive.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "restore/fetch.h"
#include "support.h"
#include "sys/fs.h"
#include "unprivileged.h"

namespace velkaro {
namespace {

using testing::TempDir;

// The size is 5 + 300000 + 3 = 300008 bytes, which the error text expected in
// LeavesNoFileWhenItFails spells out, so the two change together.
std::string archiveBytes() {
    return std::string("PGDMP") + std::string(300000, 'x') + "end";
}

class Fetch : public ::testing::Test {
public:
    // Stays ahead of archivePath, whose initialiser uses it: members are initialised in the order
    // of their declaration.
    TempDir tmp;
    std::string archivePath = tmp / "cp-x.dump";
    int takes = 0;
    std::int64_t claimed = static_cast<std::int64_t>(archiveBytes().size());
    std::function<void()> whileVerifying;

    void SetUp() override {
        testing::writeFile(archivePath, archiveBytes());
        ASSERT_EQ(::mkdir((tmp / "out").c_str(), 0755), 0);
    }

    // The archive as a store hands it over: verified, its descriptor read to the end.
    ArchiveSource source() {
        return ArchiveSource{ArchiveOrigin::remote, [this](std::string& chosen) -> Result<SourcedArchive> {
                                 ++takes;
                                 chosen = "cp-x.dump";
                                 if (whileVerifying) whileVerifying();
                                 Fd fd = VELKARO_TRY(openFile(archivePath, O_RDONLY));
                                 (void)::lseek(fd.get(), 0, SEEK_END);
                                 // The descriptor is handed over with its offset at the end, so a
                                 // copy that simply read on from there would get no bytes.
                                 return SourcedArchive{
                                     "cp-x.dump", "s3://b/cp-x.dump", {claimed, std::move(fd), std::nullopt}};
                             }};
    }
};

TEST_F(Fetch, WritesTheVerifiedBytesToANewPrivateFile) {
    // With no umask the mode seen below is the one fetch asked for. Under a umask of 077, a file
    // created with 0666 would show 0600 too.
    const mode_t old = ::umask(0);
    const auto result = fetch({source(), tmp / "out/copy.dump"});
    ::umask(old);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->output, tmp / "out/copy.dump");
    EXPECT_EQ(result->bytes, static_cast<std::int64_t>(archiveBytes().size()));
    EXPECT_EQ(result->origin, ArchiveOrigin::remote);
    EXPECT_EQ(testing::readFile(tmp / "out/copy.dump"), archiveBytes());
    struct stat st{};
    ASSERT_EQ(::stat((tmp / "out/copy.dump").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(st.st_nlink, 1U);
    EXPECT_EQ(testing::namesIn(tmp / "out"), std::set<std::string>{"copy.dump"});
}

TEST_F(Fetch, RefusesWhateverStandsAtTheNameBeforeReadingTheArchive) {
    testing::writeFile(tmp / "out/file", "mine");
    // A check that followed links would find nothing at this name, and a plain creating open would
    // then make "nowhere" through it.
    ASSERT_EQ(::symlink((tmp / "out/nowhere").c_str(), (tmp / "out/dangling").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "out/outward").c_str()), 0);
    ASSERT_EQ(::mkdir((tmp / "out/dir").c_str(), 0755), 0);
    for (const char* name : {"file", "dangling", "outward", "dir"}) {
        SCOPED_TRACE(name);
        const std::string output = tmp / "out/" + name;
        const auto result = fetch({source(), output});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, output + " already exists: fetch writes only a new file");
        EXPECT_EQ(result.error().kind, ErrorKind::usage);
    }
    EXPECT_EQ(takes, 0);
    EXPECT_EQ(testing::readFile(tmp / "out/file"), "mine");
    EXPECT_FALSE(testing::exists(tmp / "out/nowhere"));
    EXPECT_FALSE(testing::exists(tmp / "elsewhere"));
}

TEST_F(Fetch, ANameTakenWhileTheArchiveIsVerifiedIsNotWrittenOver) {
    // Runs inside the source, after the first look at the name has passed, so this covers the
    // later step that gives the file its name.
    whileVerifying = [this] { testing::writeFile(tmp / "out/copy.dump", "theirs"); };
    const auto result = fetch({source(), tmp / "out/copy.dump"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, tmp / "out/copy.dump already exists: fetch writes only a new file");
    EXPECT_EQ(testing::readFile(tmp / "out/copy.dump"), "theirs");
    EXPECT_EQ(testing::namesIn(tmp / "out"), std::set<std::string>{"copy.dump"});
}

TEST_F(Fetch, LeavesNoFileWhenItFails) {
    struct Case {
        const char* what;
        std::function<void(Fetch&)> arrange;
        std::string output;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the archive is shorter than verified", [](Fetch& f) { f.claimed += 1; }, "out/copy.dump",
         "cp-x.dump changed while it was copied (300008 bytes read, 300009 verified)"},
        {"the verification fails", [](Fetch& f) { f.archivePath = f.tmp / "gone.dump"; }, "out/copy.dump",
         "open " + tmp / "gone.dump: no such file or directory"},
        {"no such directory", [](Fetch&) {}, "missing/copy.dump",
         "open " + tmp / "missing: no such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture, so what an earlier one changed is put back first; otherwise
        // the claimed 300009 bytes would carry over into the next.
        claimed = static_cast<std::int64_t>(archiveBytes().size());
        archivePath = tmp / "cp-x.dump";
        c.arrange(*this);
        const auto result = fetch({source(), tmp / c.output});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.error);
        EXPECT_EQ(testing::namesIn(tmp / "out"), std::set<std::string>{});
    }
}

TEST_F(Fetch, ADirectoryThatCannotBeWrittenIsRefusedAsThePlatformSaysIt) {
    // The unprivileged user must reach "out" and read the archive, so that writing into "out",
    // which is 0755, is the step that fails.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(archivePath.c_str(), 0644), 0);
    const std::string text = runUnprivileged([this] {
        const auto result = fetch({source(), tmp / "out/copy.dump"});
        return result ? std::string("written") : result.error().text;
    });
    // The message names the directory and not copy.dump, because the file being created there has
    // no name yet.
    EXPECT_EQ(text, "open " + tmp / "out (unnamed file): permission denied");
    EXPECT_EQ(testing::namesIn(tmp / "out"), std::set<std::string>{});
}

}  // namespace
}  // namespace velkaro
