#include "run/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "sys/child.h"
#include "sys/errno_text.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/text.h"

namespace velkaro {
namespace {

constexpr std::size_t kReadPiece = 32768;

[[noreturn]] void randomSourceFailed(int err) {
    const std::string line =
        "velkaro-backup: fatal: cannot read the secure random source: " + errnoText(err) + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    std::_Exit(2);
}

// Waits up to a minute for the kernel's pool, the way /dev/random signals readiness; a source
// that cannot even be polled just falls through to the blocking read.
void warnIfPoolStaysUnready() {
    const Fd dev(::open("/dev/random", O_RDONLY | O_CLOEXEC));
    if (!dev) return;
    pollfd pfd{dev.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&pfd, 1, 60'000);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
        static constexpr char kWarning[] =
            "velkaro-backup: warning: waited 60 seconds for the kernel's random pool; still waiting\n";
        (void)std::fwrite(kWarning, 1, sizeof kWarning - 1, stderr);
    }
}

void fillFromUrandom(RandomPart& out) {
    const Fd dev(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!dev) randomSourceFailed(errno);
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(dev.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) randomSourceFailed(n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
}

std::string hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// "<what>: <start or exit error>: <trimmed output>", the tool's error kept as the cause.
Result<void> runTool(std::string_view what, std::string_view name, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env) {
    ChildRun run = runChild(name, argv, env);
    if (run.outcome) return {};
    return std::unexpected(wrap(what, std::move(run.outcome).error(), trimSpace(run.output)));
}

struct DigestCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<CountAndDigest> countAndHash(const Fd& fd, const std::string& path) {
    const std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("sha256: cannot start digest");
    std::vector<std::byte> piece(kReadPiece);
    CountAndDigest result;
    for (;;) {
        auto n = readSome(fd, path, piece);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        EVP_DigestUpdate(ctx.get(), piece.data(), *n);
        result.bytes += static_cast<std::int64_t>(*n);
    }
    EVP_DigestFinal_ex(ctx.get(), result.sha256.data(), nullptr);
    return result;
}

std::string archiveName(const Instant& t, const RandomPart& random) {
    const CivilTime c = toCivilUtc(t);
    char stamp[32];
    (void)std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02u%02u%02uZ", c.year, c.month, c.day, c.hour,
                        c.minute, c.second);
    return "cp-" + std::string(stamp) + "-" + hex(random.data(), random.size()) + ".dump";
}

RandomPart secureRandomPart() {
    RandomPart out{};
    for (bool waited = false;;) {
        const ssize_t n = ::getrandom(out.data(), out.size(), waited ? 0 : GRND_NONBLOCK);
        if (n == static_cast<ssize_t>(out.size())) return out;
        if (n >= 0 || errno == EINTR) continue;
        if (errno == ENOSYS) {
            fillFromUrandom(out);
            return out;
        }
        if (errno != EAGAIN || waited) randomSourceFailed(errno);
        warnIfPoolStaysUnready();
        waited = true;
    }
}

Result<newArchive> createArchive(const std::string& backupDir, const pgConn& conn, Cleanups& cleanups) {
    const RandomPart random = secureRandomPart();
    newArchive archive;
    archive.name = archiveName(wallClockNow(), random);
    archive.finalPath = joinPath(backupDir, archive.name);
    const std::string partial = archive.finalPath + ".partial";
    cleanups.push([partial] { (void)removePath(partial); });

    std::vector<std::string> dumpEnv = processEnvironment();
    dumpEnv.push_back("PGPASSWORD=" + conn.password);
    VELKARO_TRY(runTool(
        "pg_dump failed", "pg_dump",
        {"pg_dump", "--format=custom", "--no-owner", "--no-acl", "--file=" + partial, conn.connString},
        dumpEnv));
    VELKARO_TRY(runTool("pg_restore could not parse backup", "pg_restore", {"pg_restore", "--list", partial},
                        processEnvironment()));

    auto fd = openFile(partial, O_RDWR);
    if (!fd) return std::unexpected(fd.error());
    auto counted = countAndHash(*fd, partial);
    if (!counted) return std::unexpected(counted.error());
    if (counted->bytes == 0) return fail("empty pg_dump archive");
    VELKARO_TRY(syncFile(*fd, partial));
    VELKARO_TRY(closeFile(*fd, partial));
    VELKARO_TRY(renamePath(partial, archive.finalPath));
    archive.bytes = counted->bytes;
    archive.sha256 = counted->sha256;
    return archive;
}

}  // namespace velkaro
