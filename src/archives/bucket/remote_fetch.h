// An archive of the remote store taken for a restore or a drill. The object is downloaded once:
// its bytes are counted and hashed against the manifest's object_bytes and object_sha256, and
// decrypted with the identities (taken as it is only when the local setting says the store holds
// plain objects; the inventory has refused one stored otherwise) into a file without a name in
// `tempDir` (sys/fs.h anonymousFile), whose bytes are counted and hashed against bytes and sha256.
// Only an archive that matches in all four is handed on, open on that file; no plain byte is ever
// written under a name, and the file is gone with its last descriptor.
// The download stops at object_bytes (a longer body is damage) and at the first failed write
// into `tempDir`, whose error keeps its errno (Error::code): this machine's failure, not the
// archive's.
//
// Errors carry a kind (sys/error.h): damage for what the bytes proved wrong (size, digests,
// authentication), noIdentity when no identity opens an object that is otherwise sound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "age/keys.h"
#include "age/stream.h"
#include "archives/archive_source.h"
#include "archives/bucket/remote_store.h"
#include "remote/object_store.h"
#include "sys/error.h"

namespace velkaro {

// One verification pass over a stored object, the same for verify --remote and for a restore's
// fetch, so that both find the same problems in the same words.
enum class StoredProblemKind : std::uint8_t {
    objectSize,
    objectDigest,
    authentication,
    plainSize,
    plainDigest
};

struct StoredProblem {
    StoredProblemKind kind = StoredProblemKind::objectDigest;
    std::int64_t bytes = 0;     // what was read, for a size
    std::int64_t expected = 0;  // what the manifest says, for a size
    std::string detail;         // the digest read, or why decryption failed
};

// "object is N bytes, manifest says M", "object sha256 mismatch: <hex>", the decryption's own
// reason ("age: ..."), "archive is N bytes, manifest says M", "archive sha256 mismatch: <hex>".
std::string describe(const StoredProblem& problem);

// Every problem described, joined by "; ".
std::string describe(const std::vector<StoredProblem>& problems);

enum class ReadDepth : std::uint8_t {
    stored,  // count and hash what is stored; no key needed
    plain,   // and decrypt (when the local setting says age), count and hash the plain bytes
};

struct StoredRead {
    std::int64_t storedBytes = 0;
    std::int64_t plainBytes = 0;
    // What the bytes proved wrong. Once the stored bytes differ from the manifest, nothing is
    // said of the plain ones: a decryption that then fails is the same damage, not another.
    std::vector<StoredProblem> problems;
    // No verdict on the bytes: the store's error (kind damage for a body longer than the manifest
    // says), the plain sink's (`local`: this machine's, errno kept), a stop request, or, for an
    // object that is otherwise the manifest's, no identity that opens it (kind noIdentity, the
    // text noIdentityText).
    std::optional<Error> failure;
    bool local = false;
};

// Reads `object` (its manifest at hand) once as `depth` says; the plain bytes go to `plain` when
// given, in the pieces decryption yields (64 KiB). `progress`, when given, hears the stored bytes
// read so far after every piece.
StoredRead readStoredObject(ObjectStore& store, const RemoteObjectRow& object, const StoreTrust& trust,
                            const std::vector<age::Identity>& identities, ReadDepth depth,
                            const age::Sink* plain, void (*progress)(void*, std::int64_t) = nullptr,
                            void* context = nullptr);

// One object of the inventory fetched and verified as above (readStoredObject, into the file).
// A roles file that the manifest covers is fetched and verified too (VerifiedArchive::roles).
// Errors: "<archive>: <state>" for a row that is not ok; the download's one line
// ("GET s3://...: ..."); "<archive>: <noIdentityText>"; "<archive>: <TMPDIR's error>"; or
// "<archive> does not match its manifest: <the problems described, joined by '; '>".
Result<VerifiedArchive> fetchRemoteArchive(ObjectStore& client, const ArchiveRow& row,
                                           const RemoteObjectRow& object, const StoreTrust& trust,
                                           const std::vector<age::Identity>& identities,
                                           const std::string& tempDir);

// The roles file that a copy's manifest covers, as a row readStoredObject reads: its object beside
// the archive's, with the manifest's roles_* members as the sizes and digests to match. None when
// the manifest covers none, or names an object other than "<archive>.roles[.age]".
std::optional<RemoteObjectRow> rolesObjectOf(const RemoteObjectRow& object);

// The roles file of a copy fetched and verified in the same pass, into memory (it is small);
// none when the manifest covers none. fetchRemoteArchive takes it with the archive. Errors as
// fetchRemoteArchive's, said of "<archive>'s roles file".
Result<std::optional<std::string>> fetchRemoteRoles(ObjectStore& client, const ArchiveRow& row,
                                                    const RemoteObjectRow& object, const StoreTrust& trust,
                                                    const std::vector<age::Identity>& identities);

// What to say when no identity opens an object: "no identity matches: encrypted to <the manifest's
// recipients>; VELKARO_REMOTE_IDENTITY_FILE holds <the identities' recipients>; keep a retired
// identity in that file until the copies made for it have expired".
std::string noIdentityText(const RemoteManifest& manifest, const std::vector<age::Identity>& identities);

}  // namespace velkaro
