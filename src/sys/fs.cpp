/*
 * Wraps Linux file calls and reports failures as Error values, typically with the operation, the
 * path and errno. Functions that take a directory descriptor resolve a name against it, and their
 * separate path serves only for messages. Larger steps build on the small ones: a regular file is
 * opened, examined and accepted on one descriptor, and a directory is read, filtered and then
 * sorted. A file from unnamedFile gets its name later through linkNewName. The tests on an Error's
 * code work only before wrap, which resets that code to 0.
 */
#include "sys/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "sys/errno_text.h"

namespace velkaro {

// Adds O_CLOEXEC to whatever the caller asks, so the descriptor does not leak into executed
// programs. The mode matters only when the flags create a file, and the umask then still applies.
Result<Fd> openFile(const std::string& path, int flags, mode_t mode) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(pathError("open", path, errno));
    return Fd(fd);
}

Result<PipeEnds> makePipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
    return PipeEnds{Fd(fds[0]), Fd(fds[1])};
}

// No mode is passed on, so flags must not contain O_CREAT or O_TMPFILE.
Result<Fd> openFileAt(const Fd& dir, const char* name, const std::string& path, int flags) {
    int fd = -1;
    do {
        fd = ::openat(dir.get(), name, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(pathError("open", path, errno));
    return Fd(fd);
}

// May return fewer bytes than the buffer holds; for a non-empty buffer, 0 means end of file.
Result<std::size_t> readSome(const Fd& fd, const std::string& path, std::span<std::byte> buf) {
    ssize_t n = 0;
    do {
        n = ::read(fd.get(), buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(pathError("read", path, errno));
    return static_cast<std::size_t>(n);
}

Result<void> writeAll(const Fd& fd, const std::string& path, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(pathError("write", path, errno));
        }
        // A write may take only part of the data: if 4 of 10 bytes went out, the next round offers
        // the remaining 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> syncFile(int fd, const std::string& path) {
    if (::fsync(fd) != 0) return std::unexpected(pathError("sync", path, errno));
    return {};
}

Result<void> syncFile(const Fd& fd, const std::string& path) {
    return syncFile(fd.get(), path);
}

// Leaves fd empty even on failure, so its destructor does not close again. An error here would be
// lost if the closing were left to the destructor.
Result<void> closeFile(Fd& fd, const std::string& path) {
    if (const int err = fd.closeChecked(); err != 0) return std::unexpected(pathError("close", path, err));
    return {};
}

Result<void> renamePath(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(renameError(from, to, errno));
    return {};
}

Result<void> renameOntoFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(renameError(from, to, errno == EISDIR ? EEXIST : errno));
    return {};
}

namespace {

// rmdir speaks for the path only when it was a directory; otherwise unlink's reason is the one.
Error removeError(const std::string& path, int unlinkErr, int rmdirErr) {
    // For a non-empty directory unlink gives EISDIR and rmdir ENOTEMPTY, so ENOTEMPTY is reported.
    // For a file in a write-protected directory rmdir gives ENOTDIR, so unlink's EACCES is.
    return pathError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

}  // namespace

Result<void> removePath(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return {};
    // Saved at once, because the rmdir below overwrites errno.
    const int unlinkErr = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    return std::unexpected(removeError(path, unlinkErr, errno));
}

Result<void> removeAt(const Fd& dir, const char* name, const std::string& path) {
    if (::unlinkat(dir.get(), name, 0) == 0) return {};
    const int unlinkErr = errno;
    if (::unlinkat(dir.get(), name, AT_REMOVEDIR) == 0) return {};
    return std::unexpected(removeError(path, unlinkErr, errno));
}

// For "a/b/c" with only "a" present, the way up records the ends 5 and 3 and stops at "a"; the way
// down creates "a/b" and then "a/b/c". An existing directory keeps its mode.
Result<void> makeDirectories(const std::string& path, mode_t mode) {
    // Elements are cut out of one copy of the path by a NUL at their end: no copy per element.
    std::string buffer = path;
    std::size_t cut = path.size();
    const auto element = [&](std::size_t end) {
        // The previous cut is undone before the new one is made; otherwise a longer element would
        // still end at the old NUL on the way down.
        buffer[cut] = path[cut];
        buffer[end] = '\0';
        cut = end;
        return buffer.data();
    };
    // Up from the path to the deepest element that exists...
    std::vector<std::size_t> missing;  // ends of the elements to create, deepest first
    for (std::size_t end = path.size();;) {
        const char* existing = element(end);
        struct stat st{};
        // Follows links, so a link to a directory counts as an existing parent.
        if (::stat(existing, &st) == 0) {
            if (S_ISDIR(st.st_mode)) break;
            return std::unexpected(pathError("mkdir", existing, ENOTDIR));
        }
        // Any failure of stat counts as missing, not only ENOENT; if the cause is something else,
        // mkdir below reports it.
        missing.push_back(end);
        // The test for 0 matters for an empty path, where end - 1 would wrap around. A slash at
        // position 0 ends the climb, since the root needs no creating.
        const std::size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
        if (slash == std::string::npos || slash == 0) break;  // no parent left to look at
        end = slash;
    }
    // ...then down again, creating each missing element below its parent.
    for (const std::size_t end : std::views::reverse(missing)) {
        const char* made = element(end);
        if (::mkdir(made, mode) == 0) continue;
        const int err = errno;
        struct stat st{};
        // Another process may have created the directory meanwhile, or a doubled slash may name it
        // twice: "a//b" yields both "a" and "a/". That is success; anything else keeps mkdir's own
        // error, saved before lstat could change it.
        if (::lstat(made, &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return std::unexpected(pathError("mkdir", made, err));
    }
    return {};
}

Result<std::string> currentDirectory() {
    std::string buf(4096, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::char_traits<char>::length(buf.c_str()));
            return buf;
        }
        // ERANGE means only that the buffer is too small, so it doubles from 4096 to 8192 and so
        // on; other errors end the loop.
        if (errno != ERANGE) return std::unexpected(syscallError("getwd", errno));
        buf.resize(buf.size() * 2);
    }
}

// The mask belongs to the whole process, so it affects files and directories created by every
// thread. The changeMode functions are not subject to it.
void setFileCreationMask(mode_t mask) {
    (void)::umask(mask);
}

Result<void> changeMode(const std::string& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return std::unexpected(pathError("chmod", path, errno));
    return {};
}

Result<void> changeMode(const Fd& fd, const std::string& path, mode_t mode) {
    if (::fchmod(fd.get(), mode) != 0) return std::unexpected(pathError("chmod", path, errno));
    return {};
}

// The path must end in "XXXXXX"; mkostemp overwrites those characters in place, which is how the
// caller learns the name. The file is opened for reading and writing with mode 0600.
Result<Fd> createUniqueFile(std::string& path) {
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(pathError("open", path, errno));
    return Fd(fd);
}

// The offset is left at the end of the content, so a plain read on this descriptor finds nothing
// until it is moved. If writing fails, the Fd closes and the memory is released.
Result<Fd> memoryFile(const std::string& name, std::string_view content) {
    Fd fd(::memfd_create(name.c_str(), MFD_CLOEXEC));
    if (!fd) return std::unexpected(pathError("memfd", name, errno));
    VELKARO_TRY(writeAll(fd, name, content));
    return fd;
}

// O_TMPFILE takes the directory, not a file name, and O_EXCL forbids linking the file in later.
// Its space is freed once the last descriptor closes.
Result<Fd> anonymousFile(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd) return std::unexpected(pathError("open", dir + " (unnamed file)", errno));
    return fd;
}

// True also covers an error or hang-up on the descriptor, so the next call may still fail. A
// timeout and a failed poll both give false, and a negative time waits without limit.
bool waitReady(int fd, bool forWriting, int milliseconds) {
    pollfd ready{fd, forWriting ? short{POLLOUT} : short{POLLIN}, 0};
    return ::poll(&ready, 1, milliseconds) > 0;
}

namespace {

// Reads until end of file instead of relying on the reported size, which is 0 for many files under
// /proc.
Result<std::string> readToEnd(const Fd& fd, const std::string& path) {
    std::string content;
    std::array<std::byte, 4096> buf{};
    for (;;) {
        const std::size_t n = VELKARO_TRY(readSome(fd, path, buf));
        if (n == 0) break;
        content.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    return content;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    const Fd fd = VELKARO_TRY(openFile(path, O_RDONLY));
    return readToEnd(fd, path);
}

Result<std::string> readPrivateFile(const std::string& path) {
    const Fd fd = VELKARO_TRY(openFile(path, O_RDONLY));
    // The check uses the open descriptor, so the file examined is the file read even if the path
    // is replaced in between.
    const struct stat st = VELKARO_TRY(statFile(fd, path));
    // The mask 037 covers group write and execute and everything for others: 0600 and 0640 pass,
    // while 0660 leaves 020 and 0644 leaves 04, so both are refused.
    if ((st.st_mode & 037) != 0) {
        std::array<char, 8> mode{};
        (void)std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail(path + " is open to others or writable by its group (mode " + mode.data() +
                    "): chmod 600 it");
    }
    return readToEnd(fd, path);
}

Result<struct stat> statPath(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(pathError("stat", path, errno));
    return st;
}

Result<struct stat> lstatPath(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(pathError("lstat", path, errno));
    return st;
}

Result<struct stat> statFile(const Fd& fd, const std::string& path) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(pathError("stat", path, errno));
    return st;
}

Result<struct stat> lstatAt(const Fd& dir, const char* name, const std::string& path) {
    struct stat st{};
    if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(pathError("lstat", path, errno));
    return st;
}

Result<struct stat> statAt(const Fd& dir, const char* name, const std::string& path) {
    struct stat st{};
    if (::fstatat(dir.get(), name, &st, 0) != 0) return std::unexpected(pathError("stat", path, errno));
    return st;
}

namespace {

FileKind kindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::regular;
    if (S_ISDIR(mode)) return FileKind::directory;
    if (S_ISLNK(mode)) return FileKind::link;
    if (S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::special;
    return FileKind::unknown;
}

FileStatus statusOf(const struct stat& st) {
    return {kindOfMode(st.st_mode), st.st_size};
}

// Marks openRegular's refusal: no call of open or fstat reports a wrong medium type.
constexpr int kNotRegularCode = EMEDIUMTYPE;

// Takes the descriptor by value, so a refused file is closed on return. The size is the one at the
// time of fstat and may change afterwards.
Result<RegularFile> keepIfRegular(Fd fd, const std::string& path) {
    const FileStatus status = VELKARO_TRY(fileStatus(fd, path));
    if (status.kind != FileKind::regular)
        return std::unexpected(Error{"open " + path + ": not a regular file", nullptr, kNotRegularCode});
    return RegularFile{std::move(fd), status.size};
}

}  // namespace

Result<FileStatus> lookAt(const Fd& dir, const char* name, const std::string& path) {
    return statusOf(VELKARO_TRY(lstatAt(dir, name, path)));
}

Result<FileStatus> lookThroughAt(const Fd& dir, const char* name, const std::string& path) {
    return statusOf(VELKARO_TRY(statAt(dir, name, path)));
}

Result<FileStatus> fileStatus(const Fd& fd, const std::string& path) {
    return statusOf(VELKARO_TRY(statFile(fd, path)));
}

// Looks at the code alone, so it must be asked before the error is wrapped.
bool isGone(const Error& error) {
    return error.code == ENOENT;
}

Result<Fd> openDirectory(const std::string& path) {
    return openFile(path, O_RDONLY | O_DIRECTORY);
}

Result<Fd> openForReading(const std::string& path) {
    return openFile(path, O_RDONLY);
}

// O_EXCL makes an existing name fail with EEXIST, even a dangling link, so nothing already there
// is opened or truncated.
Result<Fd> createNewFile(const std::string& path, mode_t mode) {
    return openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

Result<RegularFile> openRegular(const std::string& path, bool writable) {
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open before its kind can be
    // checked, and O_NOCTTY keeps a terminal from becoming the controlling one. A link as the last
    // element fails in open itself with ELOOP, so isNotRegularFile does not match that error.
    Fd fd = VELKARO_TRY(openFile(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    return keepIfRegular(std::move(fd), path);
}

Result<RegularFile> openRegularAt(const Fd& dir, const char* name, const std::string& path) {
    Fd fd = VELKARO_TRY(openFileAt(dir, name, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    return keepIfRegular(std::move(fd), path);
}

bool isNotRegularFile(const Error& error) {
    return error.code == kNotRegularCode;
}

// Unlike openRegularAt, this does not check the kind, so the caller may receive a FIFO or device,
// still in non-blocking mode.
Result<Fd> openForReadingAt(const Fd& dir, const char* name, const std::string& path, bool followLinks) {
    return openFileAt(dir, name, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
}

FileKind kindOfEntry(unsigned char type) {
    switch (type) {
        case DT_REG: return FileKind::regular;
        case DT_DIR: return FileKind::directory;
        case DT_LNK: return FileKind::link;
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK: return FileKind::special;
        default: return FileKind::unknown;
    }
}

namespace {

// Names in one directory tend to share a long start ("cp-2026..."), where comparing names spends
// most of its time. Past the start that all names share, eight bytes taken as one number order
// almost every pair of names, so the entries are sorted by that number a byte at a time (a
// radix sort: no comparisons, a pass only for the bytes that differ between names), and only
// entries with equal numbers are then compared by name. Bytes after a name's end never decide:
// names hold no NUL, so two of them differ at or before the first one's end.
void sortByName(DirListing& listing) {
    const std::size_t n = listing.entries.size();
    if (n < 2) return;
    const std::string_view first = listing.name(listing.entries.front());
    // Starts with the whole first name and shrinks to what every name has in common: "cp-20260101"
    // and "cp-20260102" leave the 10 characters "cp-2026010".
    std::size_t shared = first.size();
    for (const DirListing::Entry& e : listing.entries) {
        const std::string_view name = listing.name(e);
        if (name.size() >= shared && std::memcmp(name.data(), first.data(), shared) == 0) continue;
        std::size_t same = 0;
        while (same < shared && same < name.size() && name[same] == first[same])
            ++same;
        shared = same;
    }
    struct Keyed {
        std::uint64_t key;
        std::uint32_t index;  // into the entries as listed
    };
    constexpr std::size_t kKey = sizeof(std::uint64_t);
    listing.names.append(kKey, '\0');  // every key can be loaded whole, the last name's too
    std::vector<Keyed> keyed(n);
    // One count table per key byte, all filled in a single pass; reordering the entries does not
    // change how often a byte value occurs.
    std::array<std::array<std::size_t, 256>, kKey> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        const DirListing::Entry& e = listing.entries[i];
        std::uint64_t key = 0;
        std::memcpy(&key, listing.names.data() + e.offset + shared, kKey);
        // The first character must be the most significant byte for numeric order to equal name
        // order; a little-endian load puts it last.
        if constexpr (std::endian::native == std::endian::little) key = std::byteswap(key);
        keyed[i] = {key, static_cast<std::uint32_t>(i)};
        for (std::size_t b = 0; b < kKey; ++b)
            ++counts[b][(key >> (8 * b)) & 0xFF];
    }
    listing.names.resize(listing.names.size() - kKey);
    {
        // Least significant byte first; each pass keeps the order of the ones before.
        std::vector<Keyed> spare(n);
        for (std::size_t b = 0; b < kKey; ++b) {
            std::array<std::size_t, 256>& count = counts[b];
            // A count of n means every key has the same value in this byte, so the pass would
            // change nothing.
            if (std::ranges::find(count, n) != count.end()) continue;  // all alike in this byte
            std::size_t at = 0;
            // Turns counts into starting positions: counts 2, 0, 3 become 0, 2, 2, and each placed
            // entry then advances its own position.
            for (std::size_t& c : count)
                at += std::exchange(c, at);
            for (const Keyed& k : keyed)
                spare[count[(k.key >> (8 * b)) & 0xFF]++] = k;
            keyed.swap(spare);
        }
    }
    const auto byName = [&listing](const Keyed& a, const Keyed& b) {
        return listing.name(listing.entries[a.index]) < listing.name(listing.entries[b.index]);
    };
    // Walks over runs of equal keys. Names in one run agree in the eight bytes after the shared
    // start, so only a full comparison can order them.
    for (std::size_t i = 0; i < n;) {
        std::size_t end = i + 1;
        while (end < n && keyed[end].key == keyed[i].key)
            ++end;
        if (end - i == 2) {  // an archive and its manifest, say
            if (byName(keyed[i + 1], keyed[i])) std::swap(keyed[i], keyed[i + 1]);
        } else if (end - i > 2) {
            std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(i),
                      keyed.begin() + static_cast<std::ptrdiff_t>(end), byName);
        }
        i = end;
    }
    // Only the entries move; the text in names stays where it is, so their offsets remain valid.
    std::vector<DirListing::Entry> sorted(n);
    for (std::size_t i = 0; i < n; ++i)
        sorted[i] = listing.entries[keyed[i].index];
    listing.entries = std::move(sorted);
}

}  // namespace

// Returns the entries that keep accepts, sorted by name, or an error and no partial list. The name
// passed to keep lies in readdir's buffer and must not be held after the call.
Result<DirListing> listDirectoryAt(const Fd& dir, const std::string& path,
                                   bool (*keep)(std::string_view name, unsigned char type)) {
    // A description of our own: the stream's reading must not move anyone else's offset.
    Fd fd = VELKARO_TRY(openFileAt(dir, ".", path, O_RDONLY | O_DIRECTORY));
    // Remembered because fd gives up the descriptor below, while fstatat still needs it; it stays
    // valid until closedir.
    const int streamFd = fd.get();
    DIR* stream = ::fdopendir(streamFd);
    if (stream == nullptr) return std::unexpected(pathError("readdirent", path, errno));
    (void)fd.release();  // now owned by the stream

    DirListing listing;
    int err = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells the two apart.
        errno = 0;
        const dirent* ent = ::readdir(stream);
        if (ent == nullptr) {
            err = errno;
            break;
        }
        const std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = ent->d_type;
        // If this lookup fails as well, the type stays DT_UNKNOWN and keep has to decide on that.
        if (type == DT_UNKNOWN) {
            // Some file systems do not report the type; ask for the entry itself, not a link's target.
            struct stat st{};
            if (::fstatat(streamFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = static_cast<unsigned char>(IFTODT(st.st_mode));
        }
        if (!keep(name, type)) continue;
        // The offset is taken before the name is appended: "ab" and "c" are stored as "ab", NUL,
        // "c", NUL with offsets 0 and 3.
        listing.entries.push_back({static_cast<std::uint32_t>(listing.names.size()),
                                   static_cast<std::uint32_t>(name.size()), type});
        listing.names.append(name);
        listing.names += '\0';
    }
    ::closedir(stream);
    // Uses the value saved in the loop, since closedir may have changed errno.
    if (err != 0) return std::unexpected(pathError("readdirent", path, err));
    sortByName(listing);
    return listing;
}

// pread leaves the descriptor's offset alone, so reads at different places do not disturb each
// other. At or past the end of the file it returns 0.
Result<std::size_t> readAt(const Fd& fd, const std::string& path, std::span<std::byte> buf,
                           std::int64_t offset) {
    ssize_t n = 0;
    do {
        n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(pathError("read", path, errno));
    return static_cast<std::size_t>(n);
}

Result<Fd> unnamedFile(const std::string& dir) {
    // Without O_EXCL, unlike anonymousFile: this one is meant to be linked in.
    Fd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd) return std::unexpected(pathError("open", dir + " (unnamed file)", errno));
    return fd;
}

bool cannotBeUnnamed(const Error& error) {
    // Kernels without O_TMPFILE take it as O_DIRECTORY and fail with EISDIR.
    return error.code == EOPNOTSUPP || error.code == EISDIR;
}

// The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open file and not
// that entry. An existing path is not replaced but fails with EEXIST, and the new name must be on
// the file's own file system.
Result<void> linkNewName(const Fd& fd, const std::string& path) {
    // AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH; the descriptor's /proc name needs nothing.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return std::unexpected(pathError("link", path, errno));
    return {};
}

}  // namespace velkaro
