// verify: re-checks archives against their manifests (archives/archive_check.h), several at once.
// Reads only; nothing in the directory is changed. Each job keeps its own state: the only state
// the jobs share is the counters of the work done, which the calling thread reads for progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archives/archive_check.h"
#include "sys/error.h"

namespace velkaro {

struct VerifyOptions {
    std::vector<std::string> archives;  // names or paths inside the directory; none: all of them
    std::optional<std::size_t> newest;  // only the N newest by name (of those named, or of all)
    CheckDepth depth = CheckDepth::list;
    int jobs = 1;  // archives checked at once
};

// One archive to verify: its name and its size when it was chosen.
struct VerifyTarget {
    std::string name;
    std::int64_t bytes = 0;
};

// The archives `options` chooses in `dir`, newest first by name. Errors: the directory cannot be
// read; an ARCHIVE that is not an archive ("cp-*.dump", a regular file) in the directory.
Result<std::vector<VerifyTarget>> chooseArchives(const std::string& dir, const VerifyOptions& options);

struct VerifyProgress {
    std::size_t archivesDone = 0;
    std::size_t archives = 0;
    std::int64_t bytesDone = 0;  // read and hashed so far
    std::int64_t bytes = 0;      // the sizes of the chosen archives
    double seconds = 0;          // since verify began
    std::size_t reading = 0;     // archives being read and hashed
    std::size_t waiting = 0;     // archives read whole whose check waits for pg_restore alone
    CheckDepth depth = CheckDepth::list;
};

struct VerifyCallbacks {
    // Each result, in the order of the targets, as soon as it and all before it are done.
    std::function<void(const ArchiveCheck&)> result;
    // Called about five times a second while archives are checked; may be empty.
    std::function<void(const VerifyProgress&)> progress;
};

// Checks every target in `dir`, `jobs` at a time, and returns the results in the targets' order.
// Runs on the calling thread alone when `jobs` is 1 or no thread can be started.
std::vector<ArchiveCheck> verifyArchives(const std::string& dir, const std::vector<VerifyTarget>& targets,
                                         CheckDepth depth, int jobs, const VerifyCallbacks& callbacks);

// How one target is checked, on whichever job's thread takes it: `progress(context, bytes)` with
// the bytes read so far, `hashed(context)` once only pg_restore is still at work on it.
using CheckTarget = std::function<ArchiveCheck(
    const VerifyTarget& target, void (*progress)(void*, std::int64_t), void* context, void (*hashed)(void*))>;

// verifyArchives for any store: each target checked by `check`, `jobs` at a time, with the same
// ordering of results and the same progress.
std::vector<ArchiveCheck> verifyTargets(const std::vector<VerifyTarget>& targets, CheckDepth depth, int jobs,
                                        const VerifyCallbacks& callbacks, const CheckTarget& check);

// OK: no problem and not gone.
bool passed(const ArchiveCheck& check);

}  // namespace velkaro
