/*
 * Checks how a command is looked up in a path list, how an environment list is reduced, how a wait
 * status is put into words, and how a child process is run and its output collected. The lookup
 * tests work in a temporary tree and change the working directory, which is state of the whole
 * process and is put back after each test. The tests that run children start real shells, with
 * PATH fixed for the scope of the test, and compare the outcome and the collected output
 * separately.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support.h"
#include "sys/child.h"
#include "sys/fs.h"

namespace velkaro {
namespace {

namespace fs = std::filesystem;

// A temp tree of candidate directories for the command search.
class CommandSearch : public ::testing::Test {
protected:
    // Directories a and b hold candidates that must be skipped, c and d hold usable ones. The
    // working directory moves to the root so that relative elements such as "c" or "./d" lead into
    // this tree.
    void SetUp() override {
        for (const char* dir : {"a", "b", "c", "d"})
            fs::create_directories(root / dir);
        tool("a/tool", 0644);                     // not executable
        fs::create_directories(root / "b/tool");  // a directory
        tool("c/tool", 0755);
        tool("d/tool", 0755);
        oldCwd = fs::current_path();
        fs::current_path(root);
    }
    // Runs before the members are destroyed, so the process has left the tree by the time tmp
    // removes it.
    void TearDown() override { fs::current_path(oldCwd); }
    // The temporary stream is closed at the end of its statement. The mode is then set with chmod,
    // which the umask does not affect, unlike the mode a file is created with.
    void tool(const std::string& rel, mode_t mode) {
        std::ofstream(root / rel) << "#!/bin/sh\n";
        ::chmod((root / rel).c_str(), mode);
    }
    std::string dir(const char* rel) const { return (root / rel).string(); }

    // Must stay declared before root, which is initialised from its path; members are initialised
    // in order of declaration.
    testing::TempDir tmp;
    fs::path root = tmp.path();
    fs::path oldCwd;
};

TEST_F(CommandSearch, FirstQualifyingCandidateWins) {
    const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
    const std::string relative = "exec: \"tool\": cannot run executable found relative to current directory";
    // A usable tool found through a relative element ends the search with an error, even if a
    // later absolute element has one too: "./d" followed by c is refused. A relative element
    // without a usable tool is simply passed over. An entirely empty path finds nothing.
    const struct {
        std::string path;
        std::string found;  // empty: the error below
        std::string error;
    } cases[] = {
        {dir("c") + ":" + dir("d"), dir("c") + "/tool", ""},
        {dir("a") + ":" + dir("b") + ":" + dir("d"), dir("d") + "/tool", ""},
        {dir("c") + "/", dir("c") + "/tool", ""},
        {dir("a") + ":" + dir("b"), "", notFound},
        {"", "", notFound},
        {"c", "", relative},
        {"./d:" + dir("c"), "", relative},
        {"a:" + dir("c"), dir("c") + "/tool", ""},  // a relative miss is passed over
        {":" + dir("c"), dir("c") + "/tool", ""},   // "." holds no tool here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto found = findCommand("tool", c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(found) << found.error().text;
            EXPECT_EQ(*found, c.found);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().text, c.error);
        }
    }
}

TEST_F(CommandSearch, EmptyElementMeansTheWorkingDirectory) {
    // Directory d does hold a usable tool, so the empty element between the two colons hits before
    // c is reached, and the hit is refused as relative.
    fs::current_path(root / "d");
    const auto found = findCommand("tool", dir("a") + "::" + dir("c"));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text,
              "exec: \"tool\": cannot run executable found relative to current directory");
}

TEST(ReduceEnvironment, LastEntryOfEachKeyWinsInPlace) {
    // The surviving entry keeps its own position, not that of the first: A=1, B=2, A=3 becomes
    // B=2, A=3. An empty value still wins, so PGPASSWORD= hides the outer password. The key ends
    // at the first equals sign, which makes K=v=w and K=x the same key. Entries without an equals
    // sign have no key and are all kept.
    const struct {
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
        {{"PGPASSWORD=outer", "HOME=/root", "PGPASSWORD="}, {"HOME=/root", "PGPASSWORD="}},
        {{"a=1", "A=2"}, {"a=1", "A=2"}},  // keys are case-sensitive
        {{"NOEQUALS", "X=1", "NOEQUALS"}, {"NOEQUALS", "X=1", "NOEQUALS"}},
        {{"K=v=w", "K=x"}, {"K=x"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        const auto reduced = reduceEnvironment(c.in);
        ASSERT_TRUE(reduced);
        EXPECT_EQ(*reduced, c.out);
    }
}

TEST(ReduceEnvironment, NulByteRefusesTheWholeList) {
    // The length 14 covers the 11 characters up to the equals sign, then a, the NUL and b; without
    // it the string would end before the NUL. The error replaces the whole list, so the harmless
    // A=1 is not returned either.
    const auto reduced = reduceEnvironment({"A=1", std::string("PGPASSWORD=a\0b", 14)});
    ASSERT_FALSE(reduced);
    EXPECT_EQ(reduced.error().text, "exec: environment variable contains NUL");
}

TEST(WaitStatusText, ExitAndSignalTexts) {
    // Raw statuses as wait reports them on Linux: the exit code sits in the second byte, so 0xff00
    // is exit 255, while a signal number sits in the low 7 bits with 0x80 added for a core dump.
    const struct {
        int status;
        const char* text;
    } cases[] = {
        {0x0100, "exit status 1"},
        {0xff00, "exit status 255"},
        {SIGKILL, "signal: killed"},
        {SIGTERM, "signal: terminated"},
        {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
        {SIGSYS, "signal: bad system call"},
        {SIGURG, "signal: urgent I/O condition"},
        {SIGRTMIN + 1, ""},  // filled below: numbers without a name
        {64, ""},
    };
    for (const auto& c : cases) {
        // For the entries with an empty text the number itself is the name, so 64 gives "signal:
        // signal 64". SIGRTMIN may be known only at run time, which is why its text is built here.
        const std::string expected = *c.text != '\0' ? c.text : "signal: signal " + std::to_string(c.status);
        EXPECT_EQ(waitStatusText(c.status), expected);
    }
}

TEST(RunChild, CollectsBothStreamsInOrderAndReportsTheExit) {
    const testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    const ChildRun run =
        runChild("sh", {"sh", "-c", "echo one; echo two >&2; echo three; exit 4"}, processEnvironment());
    // A non-zero exit makes the outcome an error, yet the output collected up to then is still
    // there to check.
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error().text, "exit status 4");
    EXPECT_EQ(run.output, "one\ntwo\nthree\n");
}

TEST(RunChild, HandsOnTheGivenDescriptorsAsThreeFourAndNoOther) {
    const testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    auto first = memoryFile("first", "1st");
    auto second = memoryFile("second", "2nd");
    ASSERT_TRUE(first && second);
    // Given in this order, they arrive as 3 and 4 whatever their numbers here; 5 stays closed, and
    // a name under /proc/self/fd opens the file anew from its start.
    const ChildRun run = runChild(
        "sh",
        {"sh", "-c", "cat /proc/self/fd/3; cat <&4; cat /proc/self/fd/4; ls /proc/self/fd/5 2>/dev/null; :"},
        processEnvironment(), {second->get(), first->get()});
    ASSERT_TRUE(run.outcome) << run.output;
    EXPECT_EQ(run.output, "2nd1st");
}

TEST(RunChild, GivenInputIsStandardInputAndDevNullOtherwise) {
    const testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    auto pipe = makePipe();
    ASSERT_TRUE(pipe);
    // Nobody reads yet, but the 15 bytes fit into the pipe's buffer, so writing before the child
    // starts does not block.
    ASSERT_TRUE(writeAll(pipe->writeEnd, "pipe", "from the caller"));
    // The child's cat ends only when no write end is open any more. Left open here, this one would
    // keep it waiting for more input and the run would never return.
    pipe->writeEnd.reset();
    const ChildRun given = runChild("sh", {"sh", "-c", "cat"}, processEnvironment(), {}, pipe->readEnd.get());
    ASSERT_TRUE(given.outcome) << given.output;
    EXPECT_EQ(given.output, "from the caller");
    // With no descriptor given, cat meets the end of input at once and the script goes on to echo.
    const ChildRun none = runChild("sh", {"sh", "-c", "cat; echo end"}, processEnvironment());
    ASSERT_TRUE(none.outcome) << none.output;
    EXPECT_EQ(none.output, "end\n");
}

TEST(RunChild, DrainsLargeOutputWhileTheChildRuns) {
    const testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    // Far more than a pipe buffer: a run that only read after waiting would hang here.
    const ChildRun run = runChild("sh", {"sh", "-c", "head -c 1048576 /dev/zero"}, processEnvironment());
    ASSERT_TRUE(run.outcome) << run.outcome.error().text;
    // 1048576 bytes are exactly two halves of 512 KiB, the most that is kept whole, so no marker
    // line appears.
    EXPECT_EQ(run.output, std::string(1048576, '\0'));
}

// Only the first and the last 512 KiB are kept, with a line between that says what was left out.
TEST(RunChild, KeepsTheHeadAndTailOfOversizedOutput) {
    const testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    const std::size_t half = std::size_t{512} * 1024;
    // The first script writes 524288 + 1 + 524288 bytes, one more than is kept, so just the x is
    // dropped. The second puts 3000000 bytes in the middle, which arrive in many reads, and all of
    // them must be counted. The letters h and t show which end a kept byte came from.
    const struct {
        const char* what;
        std::string script;
        std::size_t leftOut;
    } cases[] = {
        {"one byte over",
         "head -c 524288 /dev/zero | tr '\\0' h; printf x; head -c 524288 /dev/zero | tr '\\0' t", 1},
        {"many pieces",
         "head -c 524288 /dev/zero | tr '\\0' h; yes x | head -c 3000000; head -c 524288 /dev/zero | tr "
         "'\\0' t",
         3000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildRun run = runChild("sh", {"sh", "-c", c.script}, processEnvironment());
        ASSERT_TRUE(run.outcome) << run.outcome.error().text;
        const std::string marker = "\n[... " + std::to_string(c.leftOut) + " bytes of output left out ...]\n";
        // The marker comes on top of the two halves, so the result is longer than 1 MiB by its
        // length.
        EXPECT_EQ(run.output.size(), 2 * half + marker.size());
        EXPECT_EQ(run.output.substr(0, half), std::string(half, 'h'));
        EXPECT_EQ(run.output.substr(half, marker.size()), marker);
        EXPECT_EQ(run.output.substr(half + marker.size()), std::string(half, 't'));
    }
}

// A process that the child leaves behind may keep the pipe open long after the child exited.
TEST(RunChild, EndsWhenTheChildDoesEvenIfThePipeStaysOpen) {
    const testing::ScopedEnv path("PATH", "/usr/bin:/bin");
    // The background sleep inherits the output pipe, so its end of file would come only after 600
    // seconds. The script prints the sleep's process id with $! so that the test can find it.
    const ChildRun run = runChild("sh", {"sh", "-c", "echo before; sleep 600 & echo $!; echo after; exit 0"},
                                  processEnvironment());
    ASSERT_TRUE(run.outcome) << run.outcome.error().text;
    // The output is three lines: before, the id, after. With "before\n123\nafter\n" the newlines
    // are at 6 and 10, so the id is the 3 characters from 7.
    const std::size_t first = run.output.find('\n');
    const std::size_t second = run.output.find('\n', first + 1);
    // Without a second newline there is no complete id to convert, and a wrong number must not
    // reach kill below.
    ASSERT_NE(second, std::string::npos) << run.output;
    const pid_t leftBehind = std::stoi(run.output.substr(first + 1, second - first - 1));
    EXPECT_EQ(run.output.substr(0, first), "before");
    // Written after the sleep was started and just before the exit, so ending with the child must
    // not lose output still in the pipe.
    EXPECT_EQ(run.output.substr(second + 1), "after\n");
    // Still running, so the run did not wait for it.
    EXPECT_EQ(::kill(leftBehind, SIGKILL), 0);
}

}  // namespace
}  // namespace velkaro
