/*
 * Checks one archive against its manifest and, at greater depth, by having pg_restore read it.
 * Findings collect as text in the result, so one run can report several. An archive that has
 * vanished is reported as gone with no problems, whatever was noted before, because deletion by
 * retention is not damage.
 */
#include "ctl/archive_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "store/catalogue.h"
#include "store/manifest_json.h"
#include "sys/child.h"
#include "sys/fs.h"
#include "sys/sha256.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// The manifest's record when it is one of this archive's; otherwise why not, in `problems`.
std::optional<manifest> manifestOf(const Fd& dir, const std::string& name, const std::string& path,
                                   std::vector<std::string>& problems) {
    std::string buffer(4096, '\0');
    const std::string manifestName = name + ".json";
    auto text = readManifestAt(dir, manifestName.c_str(), path + ".json", false, buffer);
    if (!text) {
        problems.push_back(text.error().code == ENOENT ? "no manifest" : text.error().text);
        return std::nullopt;
    }
    std::optional<manifest> record = decodeManifest(*text);
    if (!record) {
        problems.emplace_back("manifest does not decode");
        return std::nullopt;
    }
    // A manifest that decodes but names another archive is dropped, so its size and digest are
    // never compared with this file.
    if (record->Archive != name) {
        problems.push_back("manifest names " + record->Archive);
        return std::nullopt;
    }
    return record;
}

// Has pg_restore read the archive in `args`; a failure is a problem unless the archive is gone.
void runRestore(archiveCheck& check, const Fd& dir, const std::string& path, const char* what,
                const std::vector<std::string>& args) {
    const auto ran = runTool(what, "pg_restore", args, processEnvironment());
    if (ran) return;
    // pg_restore opens the archive by path, so a deletion after hashing shows up as a tool
    // failure. Only ENOENT marks it gone; with any other outcome the tool's own error is kept.
    if (auto st = lstatAt(dir, check.name.c_str(), path); !st && st.error().code == ENOENT) {
        check.gone = true;
        return;
    }
    check.problems.push_back(ran.error().text);
}

}  // namespace

archiveCheck checkArchive(const std::string& dir, const std::string& name, CheckDepth depth,
                          void (*progress)(void* context, std::int64_t bytes), void* context) {
    archiveCheck check{name, false, {}, 0};
    // For the root directory the prefix is dropped, giving "/name" and not "//name".
    const std::string path = (dir == "/" ? "" : dir) + "/" + name;
    auto dirFd = openFile(dir, O_RDONLY | O_DIRECTORY);
    if (!dirFd) {
        check.problems.push_back(dirFd.error().text);
        return check;
    }
    // A missing or bad manifest does not end the check: the archive is still hashed and, if the
    // depth asks, read by pg_restore.
    const std::optional<manifest> record = manifestOf(*dirFd, name, path, check.problems);

    // Retention deletes the archive before its manifest: an archive that is gone is gone.
    auto fd = openFileAt(*dirFd, name.c_str(), path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        if (fd.error().code == ENOENT) {
            check.gone = true;
            check.problems.clear();
        } else {
            check.problems.push_back(fd.error().text);
        }
        return check;
    }
    if (auto st = statFile(*fd, path); !st || !S_ISREG(st->st_mode)) {
        check.problems.push_back(st ? "not a regular file" : st.error().text);
        return check;
    }
    auto counted = countAndHash(*fd, path, progress, context);
    if (!counted) {
        check.problems.push_back(counted.error().text);
        return check;
    }
    check.bytes = counted->bytes;
    if (record) {
        if (counted->bytes != record->Bytes)
            check.problems.push_back("size " + std::to_string(counted->bytes) + " bytes, manifest says " +
                                     std::to_string(record->Bytes));
        if (lowerHex(counted->sha256) != record->SHA256)
            check.problems.emplace_back("SHA-256 differs from the manifest");
    }
    // The cheapest depth ends here, without starting a child process.
    if (depth == CheckDepth::manifest) return check;
    runRestore(check, *dirFd, path, "pg_restore --list", {"pg_restore", "--list", path});
    // --list reads only the table of contents; writing the script to /dev/null makes pg_restore go
    // through the table data too.
    if (depth == CheckDepth::deep && !check.gone)
        runRestore(check, *dirFd, path, "pg_restore --file=/dev/null",
                   {"pg_restore", "--file=/dev/null", path});
    // Drops size or digest mismatches noted before pg_restore found the archive missing.
    if (check.gone) check.problems.clear();
    return check;
}

}  // namespace velkaro
