/*
 * Downloads a stored object in one pass, hashing it as stored and, if asked, decrypting and
 * hashing its plain bytes, then compares both with the manifest. readStoredObject does this for
 * every caller and keeps two results apart: problems, which the bytes proved, and failure, which
 * gives no verdict on them. fetchRemoteArchive sends the plain bytes to an unnamed file, and then
 * has fetchRemoteRoles take the roles file through the same pass into memory. Plain bytes reach
 * their sink before they are verified, so the callers hand them on after the result has been
 * checked.
 */
#include "archives/bucket/remote_fetch.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "age/stream.h"
#include "store/roles_file.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "sys/sha256.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// Reinterprets the piece without copying, so the span is valid as long as the piece's own storage.
std::span<const unsigned char> bytesOf(std::string_view piece) {
    return {reinterpret_cast<const unsigned char*>(piece.data()), piece.size()};
}

}  // namespace

// Sets the recipients of the manifest against those derived from the held identities, so the
// reader can see which key is lacking. An identity whose recipient cannot be derived still gets an
// entry, as a placeholder, and does not vanish from the list.
std::string noIdentityText(const RemoteManifest& manifest, const std::vector<age::Identity>& identities) {
    std::vector<std::string> held;
    for (const age::Identity& identity : identities) {
        auto recipient = age::recipientOf(identity);
        held.push_back(recipient ? age::formatRecipient(*recipient) : "(unreadable key)");
    }
    const std::string to = manifest.recipients.empty()
                               ? "recipients its manifest does not name (pushed before manifests named them)"
                               : joined(manifest.recipients, ", ");
    return "no identity matches: encrypted to " + to + "; VELKARO_REMOTE_IDENTITY_FILE holds " +
           (held.empty() ? std::string("none") : joined(held, ", ")) +
           "; keep a retired identity in that file until the copies made for it have expired";
}

std::string describe(const StoredProblem& problem) {
    switch (problem.kind) {
        case StoredProblemKind::objectSize:
            return "object is " + std::to_string(problem.bytes) + " bytes, manifest says " +
                   std::to_string(problem.expected);
        case StoredProblemKind::objectDigest: return "object sha256 mismatch: " + problem.detail;
        case StoredProblemKind::authentication: return problem.detail;
        case StoredProblemKind::plainSize:
            return "archive is " + std::to_string(problem.bytes) + " bytes, manifest says " +
                   std::to_string(problem.expected);
        case StoredProblemKind::plainDigest: return "archive sha256 mismatch: " + problem.detail;
    }
    // Reached just for a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return problem.detail;
}

std::string describe(const std::vector<StoredProblem>& problems) {
    std::vector<std::string> texts;
    texts.reserve(problems.size());
    for (const StoredProblem& p : problems)
        texts.push_back(describe(p));
    return joined(texts, "; ");
}

StoredRead readStoredObject(ObjectStore& store, const RemoteObjectRow& object, const StoreTrust& trust,
                            const std::vector<age::Identity>& identities, ReadDepth depth,
                            const age::Sink* plain, void (*progress)(void*, std::int64_t), void* context) {
    StoredRead read;
    // Without a manifest there is no size or digest to compare with, so nothing is downloaded.
    if (!object.manifest) {
        read.failure = Error{.text = "no manifest", .cause = nullptr, .code = 0, .kind = ErrorKind::other};
        return read;
    }
    const RemoteManifest& m = *object.manifest;
    Sha256Stream stored;
    Sha256Stream plainHash;
    std::optional<age::Decryptor> decryptor;
    // The local setting decides, not the manifest (the inventory saw that both agree with it).
    const bool decode = depth == ReadDepth::plain;
    // Stays empty for a stored-depth read and for a store of plain objects; in the latter case the
    // sink below passes the pieces straight to toPlain.
    if (decode && trust.encryption == RemoteEncryption::age) decryptor.emplace(identities);
    // A decryption that fails (a damaged object, a wrong key) leaves the object read to its end
    // and hashed all the same: damage is then told as such, not as a key that does not fit.
    std::optional<Error> plainFailure;
    // Kept apart from plainFailure because a sink's error can come back through the decryptor,
    // where it would look like a failed decryption.
    std::optional<Error> sinkFailure;
    // Takes the plain bytes from the decryptor or directly from the download. They are hashed even
    // when no sink was given, so the plain size and digest can still be checked.
    const age::Sink toPlain = [&](std::span<const unsigned char> bytes) -> Result<void> {
        plainHash.update(bytes);
        if (plain == nullptr) return {};
        auto taken = (*plain)(bytes);
        if (!taken) sinkFailure = taken.error();
        return taken;
    };
    const ByteSink sink = [&](std::string_view piece) -> Result<void> {
        // A stop request ends the download; the caller ends by the signal.
        if (terminationSignal() != 0) return fail("stopped by signal");
        // A body longer than the manifest says is damage, however much more the store would send.
        if (stored.count() + static_cast<std::int64_t>(piece.size()) > m.objectBytes)
            return fail(ErrorKind::damage, "the store sends more than the manifest's object_bytes (" +
                                               std::to_string(m.objectBytes) + ")");
        stored.update(piece);
        if (progress != nullptr) progress(context, stored.count());
        // After a failed decryption the remaining pieces are still counted and hashed above, but
        // no longer decrypted.
        if (!decode || plainFailure) return {};
        auto taken = decryptor ? decryptor->update(bytesOf(piece), toPlain) : toPlain(bytesOf(piece));
        // A plain sink that fails (a full TMPDIR) ends the download at once: nothing read after
        // it could be kept.
        if (sinkFailure) return std::unexpected(*sinkFailure);
        if (!taken) plainFailure = std::move(taken).error();
        return {};
    };
    auto got = store.get(object.objectKey, sink);
    // The decryptor is finished after a complete download, since a broken one would end the stream
    // early and blame the object. finish gets toPlain too, so the sink can still fail here and is
    // looked at again.
    if (got && decryptor && !plainFailure && !sinkFailure) {
        if (auto ended = decryptor->finish(toPlain); !ended && !sinkFailure)
            plainFailure = std::move(ended).error();
    }
    // Filled in before the returns below, so a failed read still tells how far it came.
    read.storedBytes = stored.count();
    read.plainBytes = plainHash.count();
    // Tested before the store's result: the sink's error was returned through store.get, and taken
    // from there it would pass for the store's failure and lose the local mark.
    if (sinkFailure) {
        read.failure = std::move(sinkFailure);
        read.local = true;
        return read;
    }
    if (!got) {
        read.failure = std::move(got).error();
        return read;
    }
    // A shorter body ends up here: 990 bytes read against 1000 in the manifest gives a problem
    // with bytes 990 and expected 1000. A longer one was refused in the sink.
    if (stored.count() != m.objectBytes)
        read.problems.push_back({StoredProblemKind::objectSize, stored.count(), m.objectBytes, {}});
    // If the hash cannot be produced, the placeholder text differs from the manifest's digest, so
    // the object is reported as a mismatch and does not pass.
    if (const std::string h = stored.hex().value_or("(cannot hash)"); h != m.objectSha256)
        read.problems.push_back({StoredProblemKind::objectDigest, 0, 0, h});
    // A stored-depth read is complete here. At plain depth, a problem with the stored bytes also
    // ends the checks, and plainFailure is dropped.
    if (!decode || !read.problems.empty()) return read;
    if (plainFailure) {
        // Only an object that is the manifest's own has a key problem; a damaged one is damage.
        if (plainFailure->kind == ErrorKind::noIdentity) {
            read.failure = Error{.text = noIdentityText(m, identities),
                                 .cause = nullptr,
                                 .code = 0,
                                 .kind = ErrorKind::noIdentity};
        } else {
            read.problems.push_back({StoredProblemKind::authentication, 0, 0, plainFailure->text});
        }
        return read;
    }
    // Reached when the stored bytes match and decoding succeeded, so a difference here means that
    // the manifest's plain size or digest does not describe what the object contains.
    if (plainHash.count() != m.bytes)
        read.problems.push_back({StoredProblemKind::plainSize, plainHash.count(), m.bytes, {}});
    if (const std::string h = plainHash.hex().value_or("(cannot hash)"); h != m.sha256)
        read.problems.push_back({StoredProblemKind::plainDigest, 0, 0, h});
    return read;
}

// Builds a row that lets the roles object go through the same verification as an archive. The
// directory part comes from the archive's own key: "p/A.age" with object "A.age" leaves "p/", to
// which the roles object's name is added.
std::optional<RemoteObjectRow> rolesObjectOf(const RemoteObjectRow& object) {
    if (!object.manifest || !object.manifest->roles) return std::nullopt;
    const RemoteManifest& m = *object.manifest;
    const RemoteManifest::Roles& roles = *m.roles;
    const std::string name = rolesFileName(m.archive);
    // The name comes from the manifest, so it is held to the two forms belonging to this archive;
    // otherwise a manifest could direct the read to another key. The ends_with test also ensures
    // that the subtraction below cannot underflow.
    if ((roles.object != name && roles.object != name + ".age") || !object.objectKey.ends_with(m.object))
        return std::nullopt;
    RemoteObjectRow row;
    row.objectKey = object.objectKey.substr(0, object.objectKey.size() - m.object.size()) + roles.object;
    row.manifestKey = object.manifestKey;
    // Starts as a copy so that the recipients stay, which noIdentityText needs if the roles object
    // cannot be opened; the sizes, digests and object name are then replaced.
    RemoteManifest described = m;
    described.bytes = roles.bytes;
    described.sha256 = roles.sha256;
    described.object = roles.object;
    described.objectBytes = roles.objectBytes;
    described.objectSha256 = roles.objectSha256;
    row.manifest = std::move(described);
    return row;
}

Result<std::optional<std::string>> fetchRemoteRoles(ObjectStore& client, const ArchiveRow& row,
                                                    const RemoteObjectRow& object, const StoreTrust& trust,
                                                    const std::vector<age::Identity>& identities) {
    // Handled first so that an empty result from rolesObjectOf below can mean one thing: the
    // manifest covers a roles file under a name that does not fit.
    if (!object.manifest || !object.manifest->roles) return std::optional<std::string>();
    const std::optional<RemoteObjectRow> roles = rolesObjectOf(object);
    if (!roles)
        return fail(ErrorKind::damage, row.name + ": the manifest names another roles object than its own");
    // Collects unverified bytes; they leave this function after both failure and problems have
    // been found empty.
    std::string bytes;
    const age::Sink toMemory = [&bytes](std::span<const unsigned char> piece) -> Result<void> {
        bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    };
    StoredRead read = readStoredObject(client, *roles, trust, identities, ReadDepth::plain, &toMemory);
    if (read.failure) {
        Error& e = *read.failure;
        if (e.kind == ErrorKind::noIdentity)
            return fail(ErrorKind::noIdentity, row.name + "'s roles file: " + e.text);
        return std::unexpected(std::move(e));
    }
    if (!read.problems.empty())
        return fail(ErrorKind::damage,
                    row.name + "'s roles file does not match its manifest: " + describe(read.problems));
    return std::optional<std::string>(std::move(bytes));
}

Result<VerifiedArchive> fetchRemoteArchive(ObjectStore& client, const ArchiveRow& row,
                                           const RemoteObjectRow& object, const StoreTrust& trust,
                                           const std::vector<age::Identity>& identities,
                                           const std::string& tempDir) {
    if (row.state != ArchiveState::ok || !object.manifest) return fail(row.name + ": " + whyNotOk(row));
    VerifiedArchive fetched;
    // Made before the download, so an unusable tempDir is found before any object byte is
    // requested.
    fetched.fd = VELKARO_TRY(anonymousFile(tempDir));
    const std::string named = tempDir + " (unnamed file)";
    const age::Sink toFile = [&](std::span<const unsigned char> bytes) -> Result<void> {
        return writeAll(fetched.fd, named,
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    };
    StoredRead read = readStoredObject(client, object, trust, identities, ReadDepth::plain, &toFile);
    if (read.failure) {
        Error& e = *read.failure;
        // This machine's failure keeps its errno; a key that does not fit is named with the archive.
        if (read.local) return std::unexpected(Error{row.name + ": " + e.text, nullptr, e.code});
        if (e.kind == ErrorKind::noIdentity) return fail(ErrorKind::noIdentity, row.name + ": " + e.text);
        return std::unexpected(std::move(e));
    }
    if (!read.problems.empty())
        return fail(ErrorKind::damage, row.name + " does not match its manifest: " + describe(read.problems));
    fetched.bytes = read.plainBytes;
    // An error with the roles file fails the whole fetch, although the archive itself has already
    // been verified by then.
    fetched.roles = VELKARO_TRY(fetchRemoteRoles(client, row, object, trust, identities));
    return fetched;
}

}  // namespace velkaro
