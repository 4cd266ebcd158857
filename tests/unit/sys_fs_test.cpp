#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support.h"
#include "sys/fs.h"

namespace velkaro {
namespace {

using testing::TempDir;
using testing::writeFile;

bool keepAll(std::string_view /*name*/, unsigned char /*type*/) {
    return true;
}

std::vector<std::string> listed(const std::string& dir) {
    auto handle = openFile(dir, O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(handle);
    auto listing = listDirectoryAt(*handle, dir, keepAll);
    EXPECT_TRUE(listing);
    std::vector<std::string> names;
    for (const DirListing::Entry& e : listing->entries) {
        names.emplace_back(listing->name(e));
        EXPECT_EQ(std::string(listing->cName(e)), names.back());  // each name ends in its NUL
    }
    return names;
}

// The listing comes back in byte order whatever the names share: a long common start, a name
// that ends where others go on, names alike in the eight bytes after the common start that
// decide most comparisons, bytes above 0x7f (which sort after ASCII).
TEST(ListDirectory, SortedByNameInByteOrder) {
    const std::vector<std::vector<std::string>> directories = {
        {"b", "a", "c"},
        {"only"},
        {"cp-20261215T071456Z-0001.dump", "cp-20261215T071456Z-0001.dump.json",
         "cp-20261215T071456Z-0000.dump", "cp-20261214T235959Z-ffff.dump.json",
         "cp-20261215T071456Z-0001.dump.json.tmp", "cp-2026", "cp-20261215", "cp-2026121",
         "cp-20261215T071456Z-0001.dumq", "cp-20261215T071456Z-0001.partial"},
        {"same-start-aaaaaaaa-1", "same-start-aaaaaaaa-0", "same-start-aaaaaaaa", "same-start-aaaaaaa",
         "same-start-aaaaaaab", "same-start-\x80", "same-start-\xff\xfe", "same-start-~", "same-start-"},
        {"x\x01", "x\x7f", "x\x80", "x", "xx", "x\xc3\xa9"},
    };
    for (const auto& names : directories) {
        SCOPED_TRACE(names.front());
        const TempDir dir;
        for (const std::string& name : names)
            writeFile(dir / name, "");
        std::vector<std::string> want = names;
        std::ranges::sort(want);
        EXPECT_EQ(listed(dir.path()), want);
    }
}

// Many names, as a backup directory has them: the sort is exact at any size.
TEST(ListDirectory, ManyNamesSorted) {
    const TempDir dir;
    std::vector<std::string> want;
    for (unsigned i = 0; i < 3000; ++i) {
        const unsigned mixed = (i * 2654435761U) % 100000;
        const std::string name = "cp-202612" + std::to_string(10 + mixed % 20) + "T" + std::to_string(mixed) +
                                 "Z-" + std::to_string(i % 7) + ".dump";
        for (const std::string& n : {name, name + ".json"}) {
            writeFile(dir / n, "");
            want.push_back(n);
        }
    }
    std::ranges::sort(want);
    want.erase(std::ranges::unique(want).begin(), want.end());
    EXPECT_EQ(listed(dir.path()), want);
}

// The file an archive fetched for a restore is held in: it never has a name in its directory,
// others reach it only through /proc (as pg_restore does, and may open it more than once), only
// its owner may read it, and it cannot be given a name later.
TEST(AnonymousFile, HasNoNameAndCannotGetOne) {
    const TempDir dir;
    auto file = anonymousFile(dir.path());
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(writeAll(*file, "unnamed", "plain bytes"));
    EXPECT_EQ(listed(dir.path()), std::vector<std::string>{});

    const std::string proc = "/proc/self/fd/" + std::to_string(file->get());
    auto again = readWholeFile(proc);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(*again, "plain bytes");
    struct stat st{};
    ASSERT_EQ(::fstat(file->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_NE(::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, (dir / "named").c_str(), AT_SYMLINK_FOLLOW), 0);
    EXPECT_EQ(listed(dir.path()), std::vector<std::string>{});
}

TEST(AnonymousFile, AMissingDirectoryIsNamedInTheError) {
    const TempDir dir;
    auto file = anonymousFile(dir / "missing");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text, "open " + (dir / "missing") + " (unnamed file): no such file or directory");
}

TEST(UnnamedFile, GetsOneNameOnlyWhereNothingStands) {
    const TempDir dir;
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "dangling").c_str()), 0);
    {
        auto dropped = unnamedFile(dir.path());
        ASSERT_TRUE(dropped) << dropped.error().text;
        ASSERT_TRUE(writeAll(*dropped, "unnamed", "never named"));
    }
    EXPECT_EQ(listed(dir.path()), std::vector<std::string>{"dangling"});

    auto file = unnamedFile(dir.path());
    ASSERT_TRUE(file) << file.error().text;
    ASSERT_TRUE(writeAll(*file, "unnamed", "whole"));
    const auto onLink = linkNewName(*file, dir / "dangling");
    ASSERT_FALSE(onLink);
    EXPECT_EQ(onLink.error().text, "link " + (dir / "dangling") + ": file exists");
    EXPECT_FALSE(testing::exists(dir / "target"));
    ASSERT_TRUE(linkNewName(*file, dir / "named"));
    EXPECT_EQ(testing::readFile(dir / "named"), "whole");
    EXPECT_FALSE(linkNewName(*file, dir / "named"));
    EXPECT_EQ(listed(dir.path()), (std::vector<std::string>{"dangling", "named"}));

    std::array<std::byte, 3> piece{};
    const auto read = readAt(*file, "named", piece, 1);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece.data()), *read), "hol");
}

}  // namespace
}  // namespace velkaro
