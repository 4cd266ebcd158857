#include "ctl/verify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "store/catalogue.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace velkaro {
namespace {

bool keepArchive(std::string_view name, unsigned char type) {
    const FileKind kind = kindOfEntry(type);
    return (kind == FileKind::regular || kind == FileKind::unknown) && isArchiveName(name);
}

// The archive's name when `arg` names an archive in `dir`: a bare name, or a path (relative to the
// working directory) whose directory is `dir`.
Result<std::string> nameOf(const std::string& dir, const std::string& arg) {
    if (arg.find('/') == std::string::npos) return arg;
    ArchiveRef named = ArchiveRef::at(VELKARO_TRY(absolutePath(arg)));
    if (named.dir != dir) return fail(arg + ": not in the backup directory " + dir);
    return std::move(named.name);
}

// A job's own share of the progress: bytes hashed so far of the archive it checks.
struct ProgressSlot {
    std::atomic<std::int64_t> bytes = 0;
    std::atomic<bool> started = false;
    std::atomic<bool> hashed = false;  // read whole: only pg_restore is still at work on it
    static void add(void* context, std::int64_t bytesSoFar) {
        static_cast<ProgressSlot*>(context)->bytes.store(bytesSoFar, std::memory_order_relaxed);
    }
    static void markHashed(void* context) {
        static_cast<ProgressSlot*>(context)->hashed.store(true, std::memory_order_relaxed);
    }
};

struct Shared {
    const CheckTarget& check;
    const std::vector<VerifyTarget>& targets;
    CheckDepth depth;
    std::vector<ArchiveCheck> checks;
    std::unique_ptr<ProgressSlot[]> slots;
    std::unique_ptr<std::atomic<bool>[]> done;
    std::atomic<std::size_t> next = 0;
    std::mutex mutex;
    std::condition_variable finished;

    Shared(const CheckTarget& c, const std::vector<VerifyTarget>& t, CheckDepth depthOfCheck)
        : check(c),
          targets(t),
          depth(depthOfCheck),
          checks(t.size()),
          slots(std::make_unique<ProgressSlot[]>(t.size())),
          done(std::make_unique<std::atomic<bool>[]>(t.size())) {}

    // Takes targets until none is left; each check is written only by the job that made it.
    void work() {
        for (std::size_t i = next++; i < targets.size(); i = next++) {
            slots[i].started.store(true, std::memory_order_relaxed);
            checks[i] = check(targets[i], ProgressSlot::add, &slots[i], ProgressSlot::markHashed);
            const std::scoped_lock lock(mutex);
            done[i] = true;
            finished.notify_one();
        }
    }
};

}  // namespace

bool passed(const ArchiveCheck& check) {
    return !check.gone && check.problems.empty();
}

Result<std::vector<VerifyTarget>> chooseArchives(const std::string& dir, const VerifyOptions& options) {
    const Fd handle = VELKARO_TRY(openDirectory(dir));
    const DirListing listing = VELKARO_TRY(listDirectoryAt(handle, dir, keepArchive));
    std::vector<VerifyTarget> targets;
    // Only a regular file counts as an archive, as for retention; one gone since the listing is no
    // longer there to verify.
    const auto add = [&](std::string_view name) {
        const ArchiveRef archive{dir, std::string(name)};
        auto looked = lookAt(handle, archive.name.c_str(), archive.path());
        if (!looked || looked->kind != FileKind::regular || !isArchiveName(name)) return false;
        targets.push_back({std::string(name), looked->size});
        return true;
    };
    // The listing is sorted by name: the newest are at its end, and only they are looked at.
    if (options.archives.empty()) {
        const std::size_t wanted = options.newest.value_or(listing.entries.size());
        for (auto e = listing.entries.rbegin(); e != listing.entries.rend() && targets.size() < wanted; ++e)
            (void)add(listing.name(*e));
    }
    for (const std::string& arg : options.archives) {
        const std::string name = VELKARO_TRY(nameOf(dir, arg));
        if (!add(name)) return fail(std::string(arg).append(": no archive of that name in ").append(dir));
    }
    std::ranges::sort(targets, std::ranges::greater{}, &VerifyTarget::name);
    const auto repeated = std::ranges::unique(targets, {}, &VerifyTarget::name);
    targets.erase(repeated.begin(), repeated.end());
    if (options.newest && *options.newest < targets.size()) targets.resize(*options.newest);
    return targets;
}

std::vector<ArchiveCheck> verifyArchives(const std::string& dir, const std::vector<VerifyTarget>& targets,
                                         CheckDepth depth, int jobs, const VerifyCallbacks& callbacks) {
    const CheckTarget check = [&dir, depth](const VerifyTarget& target, void (*progress)(void*, std::int64_t),
                                            void* context, void (*hashed)(void*)) {
        return checkArchive({dir, target.name}, depth, progress, context, hashed);
    };
    return verifyTargets(targets, depth, jobs, callbacks, check);
}

std::vector<ArchiveCheck> verifyTargets(const std::vector<VerifyTarget>& targets, CheckDepth depth, int jobs,
                                        const VerifyCallbacks& callbacks, const CheckTarget& check) {
    Shared shared(check, targets, depth);
    const auto started = std::chrono::steady_clock::now();
    VerifyProgress progress;
    progress.archives = targets.size();
    progress.depth = depth;
    for (const VerifyTarget& t : targets)
        progress.bytes += t.bytes;

    // The jobs check; this thread hands on the results in order and reports progress meanwhile.
    std::vector<std::jthread> workers;
    const std::size_t wanted =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(jobs, 1)), targets.size());
    try {
        for (std::size_t j = 0; j < wanted; ++j)
            workers.emplace_back([&shared] { shared.work(); });
    } catch (const std::system_error&) {
        if (workers.empty()) shared.work();  // no thread to be had: this one does it all
    }
    for (std::size_t emitted = 0; emitted < targets.size();) {
        std::unique_lock lock(shared.mutex);
        shared.finished.wait_for(lock, std::chrono::milliseconds(200),
                                 [&] { return shared.done[emitted].load(); });
        lock.unlock();
        while (emitted < targets.size() && shared.done[emitted]) {
            if (callbacks.result) callbacks.result(shared.checks[emitted]);
            ++emitted;
        }
        if (callbacks.progress && emitted < targets.size()) {
            progress.archivesDone = 0;
            progress.bytesDone = 0;
            progress.reading = 0;
            progress.waiting = 0;
            for (std::size_t i = 0; i < targets.size(); ++i) {
                const ProgressSlot& slot = shared.slots[i];
                progress.bytesDone += slot.bytes.load(std::memory_order_relaxed);
                if (shared.done[i]) {
                    ++progress.archivesDone;
                } else if (slot.hashed.load(std::memory_order_relaxed)) {
                    ++progress.waiting;
                } else if (slot.started.load(std::memory_order_relaxed)) {
                    ++progress.reading;
                }
            }
            progress.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            callbacks.progress(progress);
        }
    }
    workers.clear();  // joins
    return std::move(shared.checks);
}

}  // namespace velkaro
