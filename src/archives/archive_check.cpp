#include "archives/archive_check.h"

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "pg/tool_env.h"
#include "store/catalogue.h"
#include "store/manifest_json.h"
#include "store/roles_file.h"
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
        problems.push_back(isGone(text.error()) ? "no manifest" : text.error().text);
        return std::nullopt;
    }
    std::optional<manifest> record = decodeManifest(*text);
    if (!record) {
        problems.emplace_back("manifest does not decode");
        return std::nullopt;
    }
    if (record->Archive != name) {
        problems.push_back("manifest names " + record->Archive);
        return std::nullopt;
    }
    return record;
}

// What pg_restore said of the archive: its failures, in order. Both runs send what they read to
// /dev/null, so a healthy archive's table of contents is never held in memory.
std::vector<std::string> restoreProblems(int fd, CheckDepth depth) {
    std::vector<std::string> problems;
    const auto ran =
        runTool("pg_restore --list", "pg_restore",
                {"pg_restore", "--list", "--file=/dev/null", kInheritedArchive}, toolEnvironment(), {fd});
    if (!ran) problems.push_back(ran.error().text);
    if (depth == CheckDepth::deep) {
        const auto read =
            runTool("pg_restore --file=/dev/null", "pg_restore",
                    {"pg_restore", "--file=/dev/null", kInheritedArchive}, toolEnvironment(), {fd});
        if (!read) problems.push_back(read.error().text);
    }
    return problems;
}

// pg_restore reads the archive on a thread of its own while this one hashes it: the two passes
// overlap, so the check of a large archive takes about as long as its hash alone.
struct Restorer {
    std::vector<std::string> problems;
    std::optional<std::jthread> thread;

    Restorer(int fd, CheckDepth depth) {
        if (depth == CheckDepth::manifest) return;
        try {
            thread.emplace([this, fd, depth] { problems = restoreProblems(fd, depth); });
        } catch (const std::system_error&) {
            problems = restoreProblems(fd, depth);  // no thread to be had: one after the other
        }
    }
    std::vector<std::string> wait() {
        thread.reset();  // joins
        return std::move(problems);
    }
};

std::string sizeProblem(std::int64_t bytes, std::int64_t manifestBytes) {
    return "size " + std::to_string(bytes) + " bytes, manifest says " + std::to_string(manifestBytes);
}

// Gone: deleted (by retention) since the check began, which explains every failure since.
bool isGoneNow(const Fd& dir, const std::string& name, const std::string& path) {
    auto looked = lookAt(dir, name.c_str(), path);
    return !looked && isGone(looked.error());
}

// The roles file that the manifest covers: its bytes when they are the manifest's, else why not.
std::optional<std::string> checkRolesFile(const Fd& dir, const std::string& name, const std::string& path,
                                          const manifest& record, std::vector<std::string>& problems) {
    const std::string rolesName = rolesFileName(name);
    const std::string rolesPath = rolesFileName(path);
    auto file = openRegularAt(dir, rolesName.c_str(), rolesPath);
    if (!file) {
        problems.push_back(isGone(file.error()) ? "no roles file" : file.error().text);
        return std::nullopt;
    }
    if (file->size != record.rolesBytes) {
        problems.push_back("roles file " + sizeProblem(file->size, record.rolesBytes));
        return std::nullopt;
    }
    std::string bytes;
    std::array<std::byte, 65536> buf{};
    for (;;) {
        auto n = readSome(file->fd, rolesPath, buf);
        if (!n) {
            problems.push_back(n.error().text);
            return std::nullopt;
        }
        if (*n == 0) break;
        bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    const auto digest = sha256Of(bytes);
    if (!digest || lowerHex(*digest) != record.rolesSha256 ||
        static_cast<std::int64_t>(bytes.size()) != record.rolesBytes) {
        problems.emplace_back("roles file SHA-256 differs from the manifest");
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

ArchiveCheck checkArchive(const ArchiveRef& archive, CheckDepth depth,
                          void (*progress)(void* context, std::int64_t bytes), void* context,
                          void (*hashed)(void* context), Fd* opened, std::optional<std::string>* roles) {
    const std::string& name = archive.name;
    ArchiveCheck check{name, false, {}, 0};
    const std::string path = archive.path();
    auto dirFd = openDirectory(archive.dir);
    if (!dirFd) {
        check.problems.push_back(dirFd.error().text);
        return check;
    }
    const std::optional<manifest> record = manifestOf(*dirFd, name, path, check.problems);

    // Retention deletes the archive before its manifest: an archive that is gone is gone.
    auto file = openRegularAt(*dirFd, name.c_str(), path);
    if (!file) {
        if (isGone(file.error())) {
            check.gone = true;
            check.problems.clear();
        } else {
            check.problems.push_back(isNotRegularFile(file.error()) ? "not a regular file"
                                                                    : file.error().text);
        }
        return check;
    }
    Fd& fd = file->fd;
    // A size that differs already fails the archive: said at once, not after hours of hashing.
    if (record && file->size != record->Bytes) {
        check.problems.push_back(sizeProblem(file->size, record->Bytes));
        return check;
    }
    Restorer restorer(fd.get(), depth);
    auto counted = countAndHash(fd, path, progress, context);
    if (!counted) {
        check.problems.push_back(counted.error().text);
    } else {
        check.bytes = counted->bytes;
        if (record && counted->bytes != record->Bytes)
            check.problems.push_back(sizeProblem(counted->bytes, record->Bytes));
        if (record && lowerHex(counted->sha256) != record->SHA256)
            check.problems.emplace_back("SHA-256 differs from the manifest");
    }
    std::optional<std::string> rolesBytes;
    if (record && !record->rolesSha256.empty())
        rolesBytes = checkRolesFile(*dirFd, name, path, *record, check.problems);
    if (hashed != nullptr && depth != CheckDepth::manifest) hashed(context);
    for (std::string& problem : restorer.wait())
        check.problems.push_back(std::move(problem));
    if (!check.problems.empty() && isGoneNow(*dirFd, name, path)) {
        check.gone = true;
        check.problems.clear();
    }
    if (opened != nullptr && check.problems.empty()) *opened = std::move(fd);
    if (roles != nullptr && check.problems.empty()) *roles = std::move(rolesBytes);
    return check;
}

}  // namespace velkaro
