/*
 * Reads archives back from an object store and collects what is wrong with each as text.
 * chooseRemoteArchives reads the inventory once and records the chosen archives as indexes into
 * it. verifyRemote passes those targets to verifyTargets, whose jobs each open a client and call
 * verifyRemoteObject. That reads the object through readStoredObject and, for a deep check, copies
 * the plain bytes as they pass into a pipe that pg_restore reads. A PipeReader needs finish()
 * before it is destroyed, because its thread ends only once pg_restore does.
 */
#include "ctl/remote_verify.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "age/stream.h"
#include "archives/bucket/remote_fetch.h"
#include "archives/bucket/remote_store.h"
#include "pg/tool_env.h"
#include "sys/child.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "sys/sha256.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// The plain stream's reader: pg_restore --list on the pipe's read end, on a thread of its own.
// It may stop reading before the end (it needs only the table of contents); writing then stops,
// hashing goes on.
struct PipeReader {
    Fd writeEnd;
    // Set by the thread, so read it only after the join in finish().
    std::optional<Error> failure;
    std::jthread thread;
    bool open = true;

    // On the heap because the thread keeps the object's address, which must not change while
    // pg_restore runs.
    static Result<std::unique_ptr<PipeReader>> start() {
        PipeEnds ends = VELKARO_TRY(makePipe());
        auto reader = std::make_unique<PipeReader>();
        reader->writeEnd = std::move(ends.writeEnd);
        // The thread owns the read end, so it closes once pg_restore has exited. A later write
        // then fails instead of waiting for room in the pipe.
        reader->thread = std::jthread([r = reader.get(), readEnd = std::move(ends.readEnd)] {
            // On standard input: given a file name, pg_restore reads the head, then opens the name
            // again, which on a pipe would lose the head.
            auto ran =
                runTool("pg_restore --list", "pg_restore", {"pg_restore", "--list", "--file=/dev/null"},
                        toolEnvironment(), {}, readEnd.get());
            if (!ran) r->failure = ran.error();
        });
        return reader;
    }
    void write(std::span<const unsigned char> bytes) {
        if (!open) return;
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!writeAll(writeEnd, "pipe to pg_restore", text)) open = false;  // it has stopped reading
    }
    // Ends the stream and waits for pg_restore.
    std::optional<Error> finish() {
        // Close first, then join: pg_restore may still be waiting for input, and only the closed
        // write end tells it that the stream is over.
        writeEnd.reset();
        if (thread.joinable()) thread.join();
        return failure;
    }
};

}  // namespace

RemoteVerdict verifyRemoteObject(ObjectStore& client, const ArchiveRow& row, const RemoteObjectRow& object,
                                 const StoreTrust& trust, bool deep,
                                 const std::vector<age::Identity>& identities,
                                 void (*progress)(void*, std::int64_t), void* context,
                                 void (*hashed)(void*)) {
    RemoteVerdict v{.archive = row.name, .bytes = row.bytes, .problems = {}};
    if (row.state != ArchiveState::ok || !object.manifest) {
        v.problems.push_back(whyNotOk(row));
        return v;
    }
    std::unique_ptr<PipeReader> reader;
    if (deep) {
        auto started = PipeReader::start();
        if (!started) {
            v.problems.push_back(started.error().text);
            return v;
        }
        reader = std::move(*started);
    }
    // Reports success even after pg_restore has stopped reading, so the object is still read and
    // hashed to its end.
    const age::Sink toRestore = [&reader](std::span<const unsigned char> bytes) -> Result<void> {
        reader->write(bytes);
        return {};
    };
    const StoredRead read =
        readStoredObject(client, object, trust, identities, deep ? ReadDepth::plain : ReadDepth::stored,
                         deep ? &toRestore : nullptr, progress, context);
    // Told before finish(), so that progress counts this archive as waiting for pg_restore and no
    // longer as being read.
    if (hashed != nullptr && reader) hashed(context);
    std::optional<Error> restore;
    // Comes before the return on a failed read, which would otherwise destroy the reader with its
    // pipe still open.
    if (reader) restore = reader->finish();
    if (read.failure) {
        v.problems.push_back(read.failure->text);
        return v;
    }
    for (const StoredProblem& problem : read.problems)
        v.problems.push_back(describe(problem));
    // pg_restore read the plain stream whole only when the object itself was sound.
    const bool wholeStream = std::ranges::none_of(read.problems, [](const StoredProblem& p) {
        return p.kind != StoredProblemKind::plainSize && p.kind != StoredProblemKind::plainDigest;
    });
    if (restore && wholeStream) v.problems.push_back(restore->text);
    // The roles file its manifest covers is part of the backup: read as deeply as the archive.
    if (object.manifest && object.manifest->roles) {
        const std::optional<RemoteObjectRow> roles = rolesObjectOf(object);
        if (!roles) {
            v.problems.emplace_back("the manifest names another roles object than its own");
            return v;
        }
        // No sink, since this is not an archive for pg_restore to list, and no progress, so the
        // byte count stays the archive's own.
        const StoredRead kept = readStoredObject(client, *roles, trust, identities,
                                                 deep ? ReadDepth::plain : ReadDepth::stored, nullptr);
        if (kept.failure) v.problems.push_back("roles file: " + kept.failure->text);
        for (const StoredProblem& problem : kept.problems)
            v.problems.push_back("roles file: " + describe(problem));
    }
    return v;
}

Result<RemoteTargets> chooseRemoteArchives(ObjectStore& client, const std::string& prefix,
                                           const StoreTrust& trust, const VerifyOptions& options) {
    RemoteTargets chosen;
    chosen.store = VELKARO_TRY(readRemoteInventory(client, prefix, trust));
    const std::vector<ArchiveRow>& rows = chosen.store.inventory.archives;
    // Flags by row make a name given twice count once and keep the inventory's order. For rows C,
    // B, A and the names A, C, A, the chosen indexes are 0 and 2; with newest 1, only 0.
    std::vector<bool> taken(rows.size(), options.archives.empty());
    for (const std::string& name : options.archives) {
        const auto found = std::ranges::find(rows, name, &ArchiveRow::name);
        if (found == rows.end())
            return fail(ErrorKind::usage,
                        name + ": no archive of that name in " + chosen.store.inventory.directory);
        taken[static_cast<std::size_t>(found - rows.begin())] = true;
    }
    // Newest first, as the inventory is.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!taken[i]) continue;
        if (options.newest && chosen.targets.size() >= *options.newest) break;
        // Both lists grow together, so position k in targets and in rows means the same archive.
        chosen.rows.push_back(i);
        chosen.targets.push_back({rows[i].name, rows[i].bytes});
    }
    return chosen;
}

std::vector<ArchiveCheck> verifyRemote(const RemoteTargets& chosen, const OpenObjectStore& open,
                                       const StoreTrust& trust, CheckDepth depth,
                                       const std::vector<age::Identity>& identities, int jobs,
                                       const VerifyCallbacks& callbacks) {
    const CheckTarget check = [&](const VerifyTarget& target, void (*progress)(void*, std::int64_t),
                                  void* context, void (*hashed)(void*)) {
        // The callback gets only the target, so its position is found by name and rows turns that
        // into the inventory index. With rows {0, 2}, the second target gives i = 2, used for both
        // archives and objects.
        const auto at = std::ranges::find(chosen.targets, target.name, &VerifyTarget::name);
        const std::size_t i = chosen.rows[static_cast<std::size_t>(at - chosen.targets.begin())];
        ArchiveCheck result{.name = target.name, .gone = false, .problems = {}, .bytes = target.bytes};
        // Each job its own client: a client serves one thread.
        auto store = open();
        // A client that cannot be opened is a problem of this archive alone; the other targets are
        // still checked.
        if (!store) {
            result.problems.push_back(store.error().text);
            return result;
        }
        RemoteVerdict v =
            verifyRemoteObject(**store, chosen.store.inventory.archives[i], chosen.store.objects[i], trust,
                               depth == CheckDepth::deep, identities, progress, context, hashed);
        result.problems = std::move(v.problems);
        return result;
    };
    // The lambda's references stay valid because verifyTargets joins its workers before it
    // returns.
    return verifyTargets(chosen.targets, depth, jobs, callbacks, check);
}

}  // namespace velkaro
