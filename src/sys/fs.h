// One thin wrapper per file-system call. Each failure comes back as the platform's path error:
// "<op> <path>: <reason>" with op one of open, read, write, sync, close, remove, mkdir, chmod,
// stat, lstat, readdirent; a rename names both paths. Interrupted calls are resumed, not failed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"
#include "sys/fd.h"

namespace velkaro {

// Always adds O_CLOEXEC: no descriptor of ours leaks into a child.
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0);

// openFile for `name` inside the open directory `dir`, which spares the kernel a walk of the
// whole path per file; `path` (the directory joined with `name`) names it in errors.
Result<Fd> openFileAt(const Fd& dir, const char* name, const std::string& path, int flags);

// Reads up to `buf.size()` bytes; 0 means end of file.
Result<std::size_t> readSome(const Fd& fd, const std::string& path, std::span<std::byte> buf);

// Writes every byte or fails with the first error.
Result<void> writeAll(const Fd& fd, const std::string& path, std::string_view data);

Result<void> syncFile(const Fd& fd, const std::string& path);  // "sync"
Result<void> syncFile(int fd, const std::string& path);        // a descriptor that something else owns
Result<void> closeFile(Fd& fd, const std::string& path);       // "close"
Result<void> renamePath(const std::string& from, const std::string& to);  // "rename a b"

// renamePath for a source that is not a directory. A directory standing at `to` fails with
// "file exists": the name is taken, which rename(2) reports as EISDIR.
Result<void> renameOntoFile(const std::string& from, const std::string& to);

// Removes a file, or an empty directory; "remove <path>: ..." on failure.
Result<void> removePath(const std::string& path);

// removePath for `name` inside the open directory `dir`, so that the entry removed is the one
// that was looked at there, wherever links on the way to the directory point meanwhile.
Result<void> removeAt(const Fd& dir, const char* name, const std::string& path);

// Creates `path` and every missing parent with `mode` (less the umask); a path that already
// names a directory, through links too, is left as it is. Works element by element without
// recursion, so any depth fails with the system's reason, never a crash. Errors: "mkdir <p>:
// not a directory" when a non-directory stands in the way, else "mkdir <element>: <reason>" for
// the element whose creation failed; one made meanwhile by someone else counts as made.
Result<void> makeDirectories(const std::string& path, mode_t mode);

Result<void> changeMode(const std::string& path, mode_t mode);  // follows links; "chmod"
// fchmod: exactly `mode`, whatever the umask; `path` names it in errors ("chmod").
Result<void> changeMode(const Fd& fd, const std::string& path, mode_t mode);

// Creates a new file exclusively (mode 0600) from `path`, a template whose name ends in
// "XXXXXX": those six are replaced, in `path` too, by characters that make the name unused.
// "open <path>: <reason>" on failure.
Result<Fd> createUniqueFile(std::string& path);

// A pipe, both ends close-on-exec: {read end, write end}. Error: "pipe: <reason>".
struct PipeEnds {
    Fd readEnd;
    Fd writeEnd;
};
Result<PipeEnds> makePipe();

// A file in memory only, named `name` for the record (memfd), holding `content`: it has no path,
// so nothing is left behind whatever ends the process. "memfd <name>: <reason>" on failure.
Result<Fd> memoryFile(const std::string& name, std::string_view content);

// A new empty file in the directory `dir` that never has a name there (O_TMPFILE, mode 0600, and
// O_EXCL so that it cannot be linked in later): its blocks are freed when the last descriptor
// closes, whatever ends the process. Open for reading and writing; others reach it only through
// /proc/<pid>/fd. Error: "open <dir> (unnamed file): <reason>", e.g. when the file system cannot.
Result<Fd> anonymousFile(const std::string& dir);

// Waits up to `milliseconds` for `fd` to become readable (or writable, with `forWriting`), or to
// fail; a signal ends the wait early. True when it is ready.
bool waitReady(int fd, bool forWriting, int milliseconds);

// What the system reports as the process's working directory; "getwd: <reason>" on failure.
Result<std::string> currentDirectory();

// The process's file-creation mask; the old one is dropped. Cannot fail.
void setFileCreationMask(mode_t mask);

// Reads a whole file, following links: "open" and "read" errors on `path`.
Result<std::string> readWholeFile(const std::string& path);

// readWholeFile for a file that holds a secret: one that grants others any access, or its group
// more than reading, is refused, judged on the descriptor that is read. Group reading stays
// allowed: a Kubernetes Secret reaches a non-root pod only through its fsGroup. Error: "<path> is
// open to others or writable by its group (mode 0644): chmod 600 it".
Result<std::string> readPrivateFile(const std::string& path);

Result<struct stat> statPath(const std::string& path);                // follows links; "stat"
Result<struct stat> lstatPath(const std::string& path);               // does not follow; "lstat"
Result<struct stat> statFile(const Fd& fd, const std::string& path);  // fstat; "stat"
// lstatPath and statPath for `name` inside the open directory `dir`; `path` names it in errors.
Result<struct stat> lstatAt(const Fd& dir, const char* name, const std::string& path);
Result<struct stat> statAt(const Fd& dir, const char* name, const std::string& path);

// What a file is, as far as our callers tell files apart.
enum class FileKind : std::uint8_t {
    unknown,  // the system did not say
    regular,
    directory,
    link,     // a symbolic link, looked at itself
    special,  // a pipe, socket or device: a read could wait or never end
};

struct FileStatus {
    FileKind kind = FileKind::unknown;
    std::int64_t size = 0;
};

// What `name` in `dir` is, not following a link ("lstat"), or following one ("stat").
Result<FileStatus> lookAt(const Fd& dir, const char* name, const std::string& path);
Result<FileStatus> lookThroughAt(const Fd& dir, const char* name, const std::string& path);
Result<FileStatus> fileStatus(const Fd& fd, const std::string& path);  // fstat; "stat"

// The open failed because nothing stands at the name (ENOENT): deleted, or never there.
bool isGone(const Error& error);

Result<Fd> openDirectory(const std::string& path);   // "open"
Result<Fd> openForReading(const std::string& path);  // follows links, whatever the file is; "open"

// Creates `path` with `mode`, refusing anything that stands there, a dangling link included.
Result<Fd> createNewFile(const std::string& path, mode_t mode);

// Opens the regular file standing at a name that others may write to: never through a link
// ("open <path>: too many levels of symbolic links"), never waiting on a pipe, never taking a
// terminal; anything else than a regular file fails as "open <path>: not a regular file" once
// fstat has looked at it (a failed look is "stat <path>: ..."). Two calls: open, then fstat.
struct RegularFile {
    Fd fd;
    std::int64_t size = 0;  // when it was opened
};
Result<RegularFile> openRegular(const std::string& path, bool writable);
Result<RegularFile> openRegularAt(const Fd& dir, const char* name, const std::string& path);
// The error was openRegular's refusal of something else than a regular file.
bool isNotRegularFile(const Error& error);

// Opens `name` in `dir` for reading without waiting on a pipe or taking a terminal, following a
// link or not ("open <path>: too many levels of symbolic links"); whatever the file is.
Result<Fd> openForReadingAt(const Fd& dir, const char* name, const std::string& path, bool followLinks);

// What a listed entry's own type (d_type) says it is.
FileKind kindOfEntry(unsigned char type);

// A directory listing: the kept names packed into one buffer, each followed by a NUL (ready for
// an *at call), with one small record per entry. Holds up well for directories of many entries.
struct DirListing {
    struct Entry {
        std::uint32_t offset;  // of the name in `names`
        std::uint32_t size;
        unsigned char type;  // d_type of the entry itself (DT_DIR, DT_LNK, DT_REG, ...); see kindOf
    };
    std::string names;
    std::vector<Entry> entries;  // sorted by name in byte order

    [[nodiscard]] std::string_view name(const Entry& e) const { return {names.data() + e.offset, e.size}; }
    [[nodiscard]] const char* cName(const Entry& e) const { return names.data() + e.offset; }
    // What the entry itself is, as listed: unknown when even a look at it failed.
    [[nodiscard]] static FileKind kindOf(const Entry& e) { return kindOfEntry(e.type); }
};

// Every entry of the open directory `dir` but "." and "..", sorted by name in byte order, keeping
// only those that `keep` accepts by name and own type; "open" or "readdirent" on `path`.
Result<DirListing> listDirectoryAt(const Fd& dir, const std::string& path,
                                   bool (*keep)(std::string_view name, unsigned char type));

// Reads up to `buf.size()` bytes at `offset` without moving the file position (pread); 0 means
// end of file. "read <path>: ..." on failure.
Result<std::size_t> readAt(const Fd& fd, const std::string& path, std::span<std::byte> buf,
                           std::int64_t offset);

// A new empty file in the directory `dir` that has no name yet (O_TMPFILE, mode 0600) and that
// linkNewName can name once it is complete, so that a file cut short never stands under a name;
// its blocks are freed if it is never named. Error: "open <dir> (unnamed file): <reason>"
// (e.g. "operation not supported" where the file system cannot).
Result<Fd> unnamedFile(const std::string& dir);

// unnamedFile failed because the file system (or the kernel) makes no unnamed files, not for a
// reason that a named file would escape.
bool cannotBeUnnamed(const Error& error);

// Gives the open file `fd` (from unnamedFile) the name `path`, refusing anything that stands
// there, a link included: the new name is never followed. "link <path>: <reason>" on failure
// ("file exists" when the name is taken).
Result<void> linkNewName(const Fd& fd, const std::string& path);

}  // namespace velkaro
