/*
 * Checks the rules for the backup settings: which directories count as below a mount, which
 * retention and instance name texts pass, how paths become absolute and how the backup directory
 * is made. The setting tests run tables of cases, some through a parser directly and some through
 * an environment variable set for one row. The path tests share a fixture that moves the whole
 * process into a temp directory and back. Several refusals are compared with literal message
 * texts, so rewording an error means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/settings.h"
#include "support.h"
#include "sys/path.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

// The comparison goes by whole path elements, not characters: /mnt/dadosX/b starts with the text
// /mnt/dados and is still refused, while ..cache is an ordinary name that happens to start with
// two dots. A mount is not below itself, not even /.
TEST(BelowMount, StrictlyBelowOnTheCleanTexts) {
    const struct {
        const char* mount;
        const char* dir;
        bool accepted;
    } cases[] = {
        {"/mnt/dados", "/mnt/dados/velkaro-backups/control-plane", true},
        {"/mnt/dados", "/mnt/dados/x", true},
        {"/mnt/dados", "/mnt/dados/..cache", true},
        {"/mnt/dados", "/mnt/dados", false},
        {"/mnt/dados", "/mnt", false},
        {"/mnt/dados", "/mnt/other", false},
        {"/mnt/dados", "/mnt/dadosX/b", false},
        {"/mnt/dados", "/backups", false},
        {"/mnt/dados", "/", false},
        {"/", "/srv", true},
        {"/", "/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mount) + " " + c.dir);
        const auto result = checkBelowMount(c.mount, c.dir);
        EXPECT_EQ(result.has_value(), c.accepted);
        if (!result) {
            EXPECT_EQ(result.error().text, "backup directory must be below the NFS mount");
        }
    }
}

// Empty means the default of 14. Leading zeros do not count against the number, but a value too
// large for 64 bits must be refused, not wrapped into the range.
TEST(RetentionDays, SignThenDigitsFrom1To365) {
    const struct {
        // A std::string, so that the last row can hold a NUL: the parser gets two bytes, where a C
        // string would end after the 7 and pass.
        std::string value;
        int days;  // 0: refused
    } cases[] = {
        {"", 14},
        {"7", 7},
        {"+7", 7},
        {"007", 7},
        {"1", 1},
        {"365", 365},
        {"+365", 365},
        {"0000000000000000000000000365", 365},
        {"0", 0},
        {"+0", 0},
        {"-0", 0},
        {"-1", 0},
        {"-7", 0},
        {"366", 0},
        {"99999999999999999999999", 0},
        {" 7", 0},
        {"7 ", 0},
        {"\t7", 0},
        {"7d", 0},
        {"1_0", 0},
        {"0x10", 0},
        {"1e2", 0},
        {"7.0", 0},
        {"+", 0},
        {"-", 0},
        {"++7", 0},
        {"+-7", 0},
        {"\xef\xbc\x97", 0},  // a full-width 7
        {std::string("7\0", 2), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto days = retentionDays(c.value);
        if (c.days == 0) {
            // ASSERT, not EXPECT: the error may be read only after a refusal and the value only
            // after a success, so a wrong row ends the test.
            ASSERT_FALSE(days);
            EXPECT_EQ(days.error().text, "backup retention must be 1..365 days");
        } else {
            ASSERT_TRUE(days);
            EXPECT_EQ(*days, c.days);
        }
    }
}

// The run reads the setting itself when retention runs: unset and empty both mean 14 days, and a
// refused value comes back as the parser's error, for the run to report after publishing.
TEST(RetentionDays, SettingReadFromTheEnvironment) {
    const struct {
        const char* value;  // nullptr: unset
        int days;           // 0: refused
    } cases[] = {
        {nullptr, 14}, {"", 14}, {"30", 30}, {"+1", 1}, {"0", 0}, {"366", 0}, {" 14", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        // Lives for one pass of the loop, so the variable is set as the row says while
        // retentionDaysSetting reads it.
        const testing::ScopedEnv setting("VELKARO_BACKUP_RETENTION_DAYS", c.value);
        const auto days = retentionDaysSetting();
        if (c.days == 0) {
            ASSERT_FALSE(days);
            EXPECT_EQ(days.error().text, "backup retention must be 1..365 days");
        } else {
            ASSERT_TRUE(days);
            EXPECT_EQ(*days, c.days);
        }
    }
}

// The instance name stands unquoted in label values, monitoring lines, file and Kubernetes names:
// anything that would need quoting somewhere is refused, with kind usage.
TEST(InstanceName, PlainCharactersUpTo63) {
    // Dots, underscores and hyphens pass only after a first letter or digit: B.i_l-l1 is accepted,
    // _billing is not. Letters outside ASCII are refused.
    const struct {
        const char* value;  // nullptr: unset
        bool passes;
    } cases[] = {
        {nullptr, true},     {"", true},           {"billing", true},       {"B.i_l-l1", true},
        {"7", true},         {"-billing", false},  {".billing", false},     {"_billing", false},
        {"bill ing", false}, {"bill\"ing", false}, {"bill\\x2ding", false}, {"bill\ning", false},
        {"bill}ing", false}, {"bill@ing", false},  {"bill/ing", false},     {"b\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        const testing::ScopedEnv setting("VELKARO_INSTANCE_NAME", c.value);
        const auto name = instanceNameSetting();
        if (c.passes) {
            ASSERT_TRUE(name);
            // Unset is no error: it gives the same empty name as a variable set to nothing.
            EXPECT_EQ(*name, c.value == nullptr ? "" : c.value);
        } else {
            ASSERT_FALSE(name);
            EXPECT_EQ(name.error().text, kInstanceNameRule);
            EXPECT_EQ(name.error().kind, ErrorKind::usage);
        }
    }
    // The length limit, tried on the parser itself at both sides of its edge.
    EXPECT_TRUE(instanceName(std::string(63, 'a')));
    EXPECT_FALSE(instanceName(std::string(64, 'a')));
}

// Runs each test in a fresh temp directory that is also the working directory.
class InTempDir : public ::testing::Test {
protected:
    // The old directory must be read before the first change of directory, since TearDown returns
    // there. The process ends up in real, which link names by a second path; the PWD tests depend
    // on those two spellings.
    void SetUp() override {
        old = fs::current_path();
        fs::create_directories(root / "real");
        fs::create_directory_symlink(root / "real", root / "link");
        fs::current_path(root / "real");
    }
    // Runs before the members are destroyed, so the process has left the temp directory by the
    // time tmp goes.
    void TearDown() override { fs::current_path(old); }
    [[nodiscard]] std::string at(const std::string& rel) const { return (root / rel).string(); }

    // Must stay above root, which is initialised from it.
    testing::TempDir tmp;
    fs::path root = tmp.path();
    // Starts unset, so that a PWD inherited from the shell cannot decide a result; the tests then
    // set their own.
    testing::ScopedEnv pwd{"PWD", nullptr};
    fs::path old;
};

TEST_F(InTempDir, WorkingDirectoryPrefersAMatchingPwd) {
    const struct {
        std::string pwd;
        std::string expected;
    } cases[] = {
        {at("link"), at("link")},  // names the same directory through a link: kept as written
        {at("link/"), at("link/")}, {"/", at("real")},  // names another directory: the system's answer
        {"link", at("real")},                           // not absolute
        {"", at("real")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pwd);
        ::setenv("PWD", c.pwd.c_str(), 1);
        const auto cwd = workingDirectory();
        ASSERT_TRUE(cwd);
        EXPECT_EQ(*cwd, c.expected);
    }
    ::setenv("PWD", at("link").c_str(), 1);
    // Joined to PWD's spelling and cleaned as text: neither data nor x exists on disk.
    EXPECT_EQ(absolutePath("data/./x/..").value(), at("link/data"));
    EXPECT_EQ(absolutePath("/mnt//dados/").value(), "/mnt/dados");
    // Blanks are not trimmed: the text starts with a space, not a slash, so it is relative and its
    // first element is that space.
    EXPECT_EQ(absolutePath(" /x").value(), at("link/ /x"));
}

TEST_F(InTempDir, WorkingDirectoryThatIsGone) {
    fs::create_directory(root / "gone");
    fs::current_path(root / "gone");
    // The process still stands in the removed directory, so the system has no path to give for it.
    fs::remove(root / "gone");
    ::setenv("PWD", at("gone").c_str(), 1);
    // PWD still spells the old path, but nothing exists there to match, so it helps no more than
    // an unset one.
    EXPECT_EQ(absolutePath("x").error().text, "getwd: no such file or directory");
    ::unsetenv("PWD");
    EXPECT_EQ(absolutePath("x").error().text, "getwd: no such file or directory");
    EXPECT_EQ(absolutePath("/abs").value(), "/abs");  // needs no working directory
}

TEST_F(InTempDir, PrepareCreatesParentsAndForcesTheBits) {
    const std::string dir = at("a/b/c");
    ASSERT_TRUE(prepareBackupDir(dir));
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits too, so a stray one would fail the
    // comparison.
    EXPECT_EQ(st.st_mode & 07777, 0700U);

    ::chmod(dir.c_str(), 0755);
    // The directory exists by now with 0755, so this shows that existing bits are narrowed, not
    // just new directories made private.
    ASSERT_TRUE(prepareBackupDir(dir));
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);

    // Through a link: the link is followed, its target gets the bits.
    ::chmod(at("real").c_str(), 0755);
    ASSERT_TRUE(prepareBackupDir(at("link")));
    ASSERT_EQ(::stat(at("real").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700U);
}

TEST_F(InTempDir, PrepareRefusesANonDirectoryInTheWay) {
    std::ofstream(root / "file") << "x";
    EXPECT_EQ(prepareBackupDir(at("file")).error().text, "mkdir " + at("file") + ": not a directory");
    // The error names the element that blocks the way, not the whole path asked for.
    EXPECT_EQ(prepareBackupDir(at("file/sub/dir")).error().text, "mkdir " + at("file") + ": not a directory");
    // The link's target is missing, so there is no directory to follow it to, yet its own name is
    // taken.
    fs::create_symlink(root / "missing", root / "dangling");
    EXPECT_EQ(prepareBackupDir(at("dangling")).error().text, "mkdir " + at("dangling") + ": file exists");
}

// Thirty thousand elements: created one by one until the system refuses a path that long.
TEST_F(InTempDir, PrepareOfAVeryDeepPathEndsWithTheSystemsReason) {
    // Each round adds two characters, 60,000 in all, while every added element stays one letter
    // long: the limit met is that of the whole path, not of a name.
    std::string dir = at("deep");
    for (int i = 0; i < 30'000; ++i)
        dir += "/d";
    const auto result = prepareBackupDir(dir);
    ASSERT_FALSE(result);
    const std::string& text = result.error().text;
    const std::string head = "mkdir " + at("deep") + "/d/d/";
    const std::string tail = ": file name too long";
    ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text.substr(0, 200);
    // 6 is the length of "mkdir ", so this leaves the path that was refused.
    const std::string failed = text.substr(6, text.size() - 6 - tail.size());
    // PATH_MAX counts the closing NUL: with 4096, a path of 4095 characters still fits and one of
    // 4096 does not.
    EXPECT_GE(failed.size(), static_cast<std::size_t>(PATH_MAX));
    EXPECT_TRUE(dir.starts_with(failed));
    // Every element short enough was made.
    const std::string parent = failed.substr(0, failed.rfind('/'));
    // The parent is two characters shorter than the refused path, so stat can still take it.
    struct stat st{};
    EXPECT_EQ(::stat(parent.c_str(), &st), 0);
}

}  // namespace
}  // namespace velkaro
