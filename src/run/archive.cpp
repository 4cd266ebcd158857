#include "run/archive.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "sys/child.h"
#include "sys/errno_text.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/signals.h"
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

constexpr int kWarnAfterMs = 60'000;

// Waits for the kernel's random pool for up to `limitMs` and tells how long it waited. /dev/random
// reports when the pool is ready; where it cannot be used the wait goes in short naps, after each
// of which the caller asks the pool again.
int waitForPool(int limitMs) {
    const Fd dev(::open("/dev/random", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    const bool pollable = dev && ::fstat(dev.get(), &st) == 0 && S_ISCHR(st.st_mode);
    pollfd ready{dev.get(), POLLIN, 0};
    const int timeoutMs = pollable ? limitMs : std::min(limitMs, 250);
    const int n = ::poll(&ready, pollable ? 1 : 0, timeoutMs);
    return n == 0 ? timeoutMs : 0;  // ready, or interrupted: no time is counted
}

void warnOnce() {
    static constexpr char kWarning[] =
        "velkaro-backup: warning: waited 60 seconds for the kernel's random pool; still waiting\n";
    (void)std::fwrite(kWarning, 1, sizeof kWarning - 1, stderr);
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

void initCrypto() {
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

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
        if (EVP_DigestUpdate(ctx.get(), piece.data(), *n) != 1) return fail("sha256: cannot hash");
        result.bytes += static_cast<std::int64_t>(*n);
    }
    if (EVP_DigestFinal_ex(ctx.get(), result.sha256.data(), nullptr) != 1) return fail("sha256: cannot hash");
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
    // Asks without blocking until the warning is out, then waits in the call itself.
    for (int waitedMs = 0;;) {
        const bool warned = waitedMs >= kWarnAfterMs;
        const ssize_t n = ::getrandom(out.data(), out.size(), warned ? 0 : GRND_NONBLOCK);
        if (n == static_cast<ssize_t>(out.size())) return out;
        if (n >= 0 || errno == EINTR) continue;
        if (errno == ENOSYS) {
            fillFromUrandom(out);
            return out;
        }
        if (errno != EAGAIN || warned) randomSourceFailed(errno);
        waitedMs += waitForPool(kWarnAfterMs - waitedMs);
        if (waitedMs >= kWarnAfterMs) warnOnce();
    }
}

Result<newArchive> createArchive(const std::string& backupDir, const pgConn& conn, Cleanups& cleanups) {
    const RandomPart random = secureRandomPart();
    newArchive archive;
    archive.name = archiveName(wallClockNow(), random);
    archive.finalPath = joinPath(backupDir, archive.name);
    const std::string partial = archive.finalPath + ".partial";
    cleanups.push([partial] { (void)removePath(partial); });
    // From here a request to stop must not leave the partial file behind: it stops the tool,
    // the clean-ups run, and the process then ends by that signal.
    deferTermination();

    std::vector<std::string> dumpEnv = processEnvironment();
    dumpEnv.push_back("PGPASSWORD=" + conn.password);
    VELKARO_TRY(runTool(
        "pg_dump failed", "pg_dump",
        {"pg_dump", "--format=custom", "--no-owner", "--no-acl", "--file=" + partial, conn.connString},
        dumpEnv));
    VELKARO_TRY(runTool("pg_restore could not parse backup", "pg_restore", {"pg_restore", "--list", partial},
                        processEnvironment()));

    // The partial name is in a directory others may write to: read back only the regular file
    // standing there, never through a link or from a pipe or device.
    auto fd = openFile(partial, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::unexpected(fd.error());
    auto st = statFile(*fd, partial);
    if (!st) return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode)) return fail("open " + partial + ": not a regular file");
    auto counted = countAndHash(*fd, partial);
    if (!counted) return std::unexpected(counted.error());
    if (counted->bytes == 0) return fail("empty pg_dump archive");
    VELKARO_TRY(syncFile(*fd, partial));
    VELKARO_TRY(closeFile(*fd, partial));
    VELKARO_TRY(renameOntoFile(partial, archive.finalPath));
    archive.bytes = counted->bytes;
    archive.sha256 = counted->sha256;
    return archive;
}

}  // namespace velkaro
