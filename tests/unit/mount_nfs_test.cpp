#include <gtest/gtest.h>

#include <string>

#include "mount/nfs.h"
#include "sys/fs.h"

namespace velkaro {
namespace {

struct MatchCase {
    const char* what;
    std::string table;
    std::string path;
    bool passes;
};

void expectMatch(const MatchCase& c) {
    SCOPED_TRACE(c.what);
    const auto result = matchNfsMount(c.table, c.path);
    if (c.passes) {
        EXPECT_TRUE(result.has_value()) << result.error().text;
        return;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "backup mount " + c.path + " is not mounted as NFS");
}

// One line in the kernel's layout, with an optional field, for the mount point and type given.
std::string line(const std::string& point, const std::string& type) {
    return "36 25 0:32 / " + point + " rw,relatime shared:15 - " + type + " srv:/export rw,vers=4.2\n";
}

constexpr const char* kRoot = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
constexpr const char* kProc = "23 22 0:21 / /proc rw,nosuid - proc proc rw\n";

TEST(NfsMountMatch, MountPointAndType) {
    const MatchCase cases[] = {
        {"nfs4 at the path", kRoot + line("/mnt/dados", "nfs4") + kProc, "/mnt/dados", true},
        {"nfs at the path", kRoot + line("/mnt/dados", "nfs"), "/mnt/dados", true},
        {"type only begins with nfs", line("/mnt/dados", "nfsd"), "/mnt/dados", false},
        {"type in another case", line("/mnt/dados", "NFS4"), "/mnt/dados", false},
        {"type nfs3 is no accepted type", line("/mnt/dados", "nfs3"), "/mnt/dados", false},
        {"local file system", line("/mnt/dados", "ext4"), "/mnt/dados", false},
        {"nfs4 only as mount source", "36 25 0:32 / /mnt/dados rw - ext4 nfs4 rw\n", "/mnt/dados", false},
        {"directory below an NFS mount point", line("/mnt/dados", "nfs4"), "/mnt/dados/velkaro-backups",
         false},
        {"parent of an NFS mount point", line("/mnt/dados/sub", "nfs4"), "/mnt/dados", false},
        {"path with a trailing slash", line("/mnt/dados", "nfs4"), "/mnt/dados/", false},
        {"path in another case", line("/mnt/dados", "nfs4"), "/Mnt/dados", false},
        {"path is the root field, not the mount point", "36 25 0:32 /mnt/dados / rw - nfs4 srv:/ rw\n",
         "/mnt/dados", false},
        {"stacked, NFS on top", line("/mnt/dados", "ext4") + line("/mnt/dados", "nfs4"), "/mnt/dados", true},
        {"stacked, NFS below a later tmpfs", line("/mnt/dados", "nfs4") + line("/mnt/dados", "tmpfs"),
         "/mnt/dados", true},
        {"escaped space never matches the real path", line("/mnt/my\\040dados", "nfs4"), "/mnt/my dados",
         false},
        {"escapes are compared as written", line("/mnt/my\\040dados", "nfs4"), "/mnt/my\\040dados", true},
        {"root on NFS", std::string("1 0 0:20 / / rw - nfs 10.0.0.1:/root rw\n") + kProc, "/", true},
        {"root not on NFS", kRoot + line("/mnt/dados", "nfs4"), "/", false},
        {"empty path", line("/mnt/dados", "nfs4"), "", false},
    };
    for (const MatchCase& c : cases)
        expectMatch(c);
}

TEST(NfsMountMatch, TableShape) {
    const std::string good = line("/mnt/dados", "nfs4");
    const MatchCase cases[] = {
        {"empty table", "", "/mnt/dados", false},
        {"only line feeds", "\n\n\n", "/mnt/dados", false},
        {"no separator anywhere", "36 25 0:32 / /mnt/dados rw nfs4 srv rw\n", "/mnt/dados", false},
        {"separator needs spaces, not tabs", "36 25 0:32 / /mnt/dados rw\t-\tnfs4 srv rw\n", "/mnt/dados",
         false},
        {"last line without a line feed", kRoot + good.substr(0, good.size() - 1), "/mnt/dados", true},
        {"carriage return before the line feed", "36 25 0:32 / /mnt/dados rw - nfs4 srv rw\r\n", "/mnt/dados",
         true},
        {"tabs and runs of blanks between fields", "36\t25  0:32 /\t\t/mnt/dados  rw -  nfs4\tsrv rw\n",
         "/mnt/dados", true},
        {"four head fields", "25 0:32 / /mnt/dados - nfs4 srv rw\n", "/mnt/dados", false},
        {"four head fields, then a match", "25 0:32 / /mnt/dados - nfs4 srv rw\n" + good, "/mnt/dados", true},
        {"nothing after the separator", "36 25 0:32 / /mnt/dados rw - \n", "/mnt/dados", false},
        {"only blanks after the separator", "36 25 0:32 / /mnt/dados rw - \t \n", "/mnt/dados", false},
        {"empty tail, then a match", "36 25 0:32 / /mnt/dados rw - \n" + good, "/mnt/dados", true},
        {"first separator ends the optional fields",
         "36 25 0:32 / /mnt/dados rw master:1 - ext4 - nfs4 srv rw\n", "/mnt/dados", false},
        {"mount point \"-\" makes the first separator", line("-", "nfs4"), "-", false},
        {"separator before the mount point", "36 25 - 0:32 / /mnt/dados rw - nfs4 srv rw\n", "/mnt/dados",
         false},
        {"no-break space separates in UTF-8 text", "36 25 0:32 / /mnt/dados\u00a0rw - nfs4 srv rw\n",
         "/mnt/dados", true},
        {"next line separates in UTF-8 text", "36 25 0:32 /\u0085/mnt/dados rw - nfs4 srv rw\n", "/mnt/dados",
         true},
        {"em space in the tail", "36 25 0:32 / /mnt/dados rw - nfs4\u2003srv:/d\u00e9p\u00f4t rw\n",
         "/mnt/dados", true},
        {"lone byte 0xA0 is not white space",
         "36 25 0:32 / /mnt/dados\xa0"
         "rw - nfs4 srv rw\n",
         "/mnt/dados", false},
        {"no-break space inside the path splits it", "36 25 0:32 / /mnt/da\u00a0dos rw - nfs4 srv rw\n",
         "/mnt/da\u00a0dos", false},
        {"UTF-8 mount point matches byte for byte", line("/mnt/d\u00e9p\u00f4t", "nfs4"),
         "/mnt/d\u00e9p\u00f4t", true},
    };
    for (const MatchCase& c : cases)
        expectMatch(c);
}

// The real table of this process: its /proc line, read through nfsMount, is not NFS; the same
// line with its type changed to nfs4 passes, so the kernel's own layout parses as expected.
TEST(NfsMount, ReadsTheKernelTable) {
    const auto result = nfsMount("/proc");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "backup mount /proc is not mounted as NFS");

    auto table = readWholeFile("/proc/self/mountinfo");
    ASSERT_TRUE(table.has_value()) << table.error().text;
    const std::size_t at = table->find(" /proc ");
    ASSERT_NE(at, std::string::npos) << *table;
    const std::size_t type = table->find(" - proc ", at);
    ASSERT_NE(type, std::string::npos) << *table;
    table->replace(type, 8, " - nfs4 ");
    EXPECT_TRUE(matchNfsMount(*table, "/proc").has_value()) << *table;
}

}  // namespace
}  // namespace velkaro
