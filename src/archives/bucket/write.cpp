// The bucket's write half: one archive put with its signed manifest, unfinished uploads of push's
// own keys aborted, and the store's retention under object lock.
#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>

#include "age/keys.h"
#include "age/stream.h"
#include "archives/bucket/archives.h"
#include "archives/bucket/remote_store.h"
#include "remote/object_store.h"
#include "store/catalogue.h"
#include "store/manifest_json.h"
#include "store/rfc3339.h"
#include "store/roles_file.h"
#include "sys/clock.h"
#include "sys/ed25519.h"
#include "sys/fs.h"
#include "sys/sha256.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {
namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 20;
constexpr std::int64_t kDay = 86'400;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::int64_t kMaxParts = 10'000;
constexpr std::size_t kMaxPartBytes = std::size_t{5} << 30;

// The object key an archive's upload writes, below `base`: "<archive>" or "<archive>.age".
bool isPushedObjectKey(std::string_view key, std::string_view base) {
    if (!key.starts_with(base)) return false;
    std::string_view name = key.substr(base.size());
    if (name.ends_with(".age")) name.remove_suffix(4);
    return isRunArchiveName(name);
}

// What the store holds under an archive's name; nothing when it has no manifest.
struct StoreCopy {
    std::optional<RemoteManifest> manifest;  // of this very archive (another is an error)
    std::string manifestEtag;
    ManifestSignature signature = ManifestSignature::absent;  // by push's own key, or none yet
    std::optional<ObjectHead> object;                         // the object it names, if there
};

// An object this push wrote, as the store names its contents.
struct Written {
    std::string key;
    std::string etag;
};

// One put: the store, how it writes, and the push's one reading of the clock.
struct Putter {
    const BucketWrite& how;
    const RemoteSettings& remote;
    ObjectStore& store;
    Instant now;
    Ed25519PublicKey verifyKey;  // the signing key's own
    int retentionDays = 0;

    // The lock every object and manifest of the archive gets: past the day retention in the store
    // may delete it, and at least a day from now, as the store refuses a date in the past.
    [[nodiscard]] PutOptions putOptions(const ArchiveToPut& row) const {
        PutOptions put;
        const std::optional<RetentionMode> mode = lockMode(how.lock);
        if (!mode) return put;
        put.retention = Retention{*mode, lockUntil(row.created, retentionDays, now, row.newest)};
        return put;
    }

    [[nodiscard]] std::string keyOf(std::string_view name) const { return remoteKey(remote, name); }

    // What the store holds under the archive's name: its manifest and the object that names.
    Result<StoreCopy> look(const ArchiveToPut& row) {
        StoreCopy found;
        const std::string manifestKey = keyOf(row.name + ".json");
        const std::optional<ObjectHead> head = VELKARO_TRY(store.head(manifestKey));
        if (!head) return found;
        found.manifestEtag = head->etag;
        const std::string text = VELKARO_TRY(store.getSmall(manifestKey));
        const std::optional<RemoteManifest> m = decodeRemoteManifest(text);
        // Only the two object names push writes: a manifest naming anything else is not ours.
        if (!m || m->archive != row.name || m->sha256 != row.sha256 || m->bytes != row.bytes ||
            (m->object != row.name && m->object != row.name + ".age"))
            return fail("the store holds another archive of that name");
        found.signature = checkManifestSignature(*m, verifyKey);
        if (found.signature == ManifestSignature::bad)
            return fail(
                "the store's manifest of that name is not signed by VELKARO_REMOTE_SIGNING_KEY_FILE's key; "
                "left as it is");
        found.manifest = m;
        found.object = VELKARO_TRY(store.head(keyOf(m->object)));
        return found;
    }

    // Copies pushed before manifests were signed, whose local archive still matches them: the
    // manifest is signed now, once the object proves to be the one it describes (read whole), and
    // only if it is still the manifest that was read.
    Result<void> signInStore(const ArchiveToPut& row, RemoteManifest m, const std::string& manifestEtag) {
        Sha256Stream stored;
        VELKARO_TRY(store.get(keyOf(m.object), [&](std::string_view piece) -> Result<void> {
            stored.update(std::span(reinterpret_cast<const unsigned char*>(piece.data()), piece.size()));
            return {};
        }));
        const std::string digest = VELKARO_TRY(stored.hex());
        if (stored.count() != m.objectBytes || digest != m.objectSha256)
            return fail("the store's unsigned copy does not match its manifest (object " +
                        std::to_string(stored.count()) + " bytes, sha256 " + digest + "); not signed");
        const std::string text = VELKARO_TRY(signedRemoteManifest(std::move(m), how.signingKey));
        PutOptions put = putOptions(row);
        put.ifMatch = manifestEtag;
        if (!VELKARO_TRY(store.put(keyOf(row.name + ".json"), text, put)))
            return fail("the store's manifest changed while this push signed it; push again");
        return {};
    }

    // The object is up as `written` (key and ETag); now its manifest. The manifest goes in only
    // where none is (or, repairing, where the one read is still there), and the store is then
    // read again: two pushes of one archive at once must leave an object with the manifest that
    // describes it, whichever finishes first.
    Result<PushedArchive> publish(const ArchiveToPut& row, const StoreCopy& before, const Written& written,
                                  const RemoteManifest& m, PushedArchive result) {
        const std::string manifestKey = keyOf(row.name + ".json");
        const std::string text = VELKARO_TRY(signedRemoteManifest(m, how.signingKey));
        PutOptions put = putOptions(row);
        put.ifNoneMatch = !before.manifest;
        put.ifMatch = before.manifest ? before.manifestEtag : std::string();
        if (VELKARO_TRY(store.put(manifestKey, text, put))) {
            const std::optional<ObjectHead> object = VELKARO_TRY(store.head(written.key));
            if (object && object->etag == written.etag) return result;
            // Another push replaced the object after ours: this manifest does not describe it.
            VELKARO_TRY(store.remove(manifestKey));
            return fail(
                "another push replaced the object while this one wrote its manifest; the manifest is "
                "removed, and the next push copies the archive again");
        }
        // Someone else's manifest came first: theirs stands if the object is theirs too.
        const StoreCopy now = VELKARO_TRY(look(row));
        if (!now.manifest) return fail("the store's manifest changed while this push wrote it; push again");
        const std::optional<ObjectHead> object = VELKARO_TRY(store.head(written.key));
        if (!object || object->etag != written.etag) {
            result.outcome = PushOutcome::skipped;
            result.reason = "pushed meanwhile by another push";
            return result;
        }
        put.ifNoneMatch = false;
        put.ifMatch = now.manifestEtag;
        if (!VELKARO_TRY(store.put(manifestKey, text, put)))
            return fail("the store's manifest changed while this push wrote it; push again");
        return result;
    }

    // The object goes up through a writer, which aborts its upload when this returns early: a
    // stop request, a read error or a hash that differs from the manifest leave no parts behind.
    Result<Written> upload(const ArchiveToPut& row, std::int64_t& objectBytes, RemoteManifest& m) {
        const bool encrypt = how.encryption == RemoteEncryption::age;
        const std::string objectName = row.name + (encrypt ? ".age" : "");
        const std::string objectKey = keyOf(objectName);
        const std::string& path = row.path;
        const std::optional<std::size_t> sized =
            partSizeFor(storedBytesBound(row.bytes, encrypt ? how.recipients.size() : 0), how.partBytes);
        if (!sized)
            return fail("the archive is too large for " + std::to_string(kMaxParts) +
                        " parts of 5 GiB, the store's most; not copied");
        const Fd fd = VELKARO_TRY(openRegular(path, false)).fd;
        const std::unique_ptr<ObjectWriter> writer = VELKARO_TRY(store.writer(
            objectKey, WriterOptions{.put = putOptions(row), .partBytes = *sized, .jobs = how.jobs}));

        Sha256Stream plain;
        Sha256Stream stored;
        const age::Sink out = [&](std::span<const unsigned char> bytes) -> Result<void> {
            stored.update(bytes);
            return writer->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        };
        std::optional<age::Encryptor> encryptor;
        if (encrypt) encryptor = VELKARO_TRY(age::Encryptor::create(how.recipients));
        std::vector<unsigned char> buf(kReadPiece);
        for (;;) {
            if (const int sig = terminationSignal(); sig != 0)
                return fail("stopped by signal " + std::to_string(sig) + "; the upload is aborted");
            const std::size_t n = VELKARO_TRY(readSome(fd, path, std::as_writable_bytes(std::span(buf))));
            if (n == 0) break;
            const std::span<const unsigned char> piece(buf.data(), n);
            plain.update(piece);
            if (encryptor) {
                VELKARO_TRY(encryptor->update(piece, out));
            } else {
                VELKARO_TRY(out(piece));
            }
            if (how.progress) how.progress(row.name, plain.count(), row.bytes);
        }
        if (encryptor) VELKARO_TRY(encryptor->finish(out));
        // Only now is the hash known: a damaged archive never completes its upload.
        const std::string digest = VELKARO_TRY(plain.hex());
        if (digest != row.sha256 || plain.count() != row.bytes)
            return fail("the archive does not match its manifest (sha256 " + digest + ", " +
                        std::to_string(plain.count()) + " bytes); not copied");
        const std::string etag = VELKARO_TRY(writer->finish());
        objectBytes = stored.count();
        const std::string objectSha256 = VELKARO_TRY(stored.hex());  // never inside the braces below
        m = RemoteManifest{.createdAt = formatCreatedAt(row.created),
                           .archive = row.name,
                           .bytes = row.bytes,
                           .sha256 = row.sha256,
                           .object = objectName,
                           .objectBytes = stored.count(),
                           .objectSha256 = objectSha256,
                           .encryption = encrypt ? "age" : "none",
                           .recipients = {},
                           .roles = {},
                           .signature = {}};
        // The recipients it was encrypted to, so that a reader whose key does not fit is told
        // whose does.
        if (encrypt) {
            for (const age::Recipient& r : how.recipients)
                m.recipients.push_back(age::formatRecipient(r));
        }
        return Written{objectKey, etag};
    }

    // The roles file that the archive's local manifest covers, checked against that manifest and
    // encrypted as the archive is, before anything is sent: a roles file that differs fails the
    // archive without leaving an object in the store.
    struct KeptRoles {
        std::string objectName;
        std::string stored;
        RemoteManifest::Roles described;
    };
    Result<std::optional<KeptRoles>> prepareRoles(const ArchiveToPut& row) {
        const std::string text = VELKARO_TRY(readWholeFile(row.path + ".json"));
        const std::optional<manifest> local = decodeManifest(text);
        if (!local || local->rolesSha256.empty()) return std::optional<KeptRoles>();
        const std::string name = rolesFileName(row.name);
        const std::string dir = row.path.substr(0, row.path.size() - row.name.size());
        const std::string plain = VELKARO_TRY(readWholeFile(dir + name));
        const std::string digest = lowerHex(VELKARO_TRY(sha256Of(plain)));
        if (digest != local->rolesSha256 || static_cast<std::int64_t>(plain.size()) != local->rolesBytes)
            return fail("the roles file does not match its manifest (sha256 " + digest + ", " +
                        std::to_string(plain.size()) + " bytes); not copied");
        const bool encrypt = how.encryption == RemoteEncryption::age;
        KeptRoles kept;
        if (encrypt) {
            const age::Sink out = [&kept](std::span<const unsigned char> bytes) -> Result<void> {
                kept.stored.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                return {};
            };
            age::Encryptor encryptor = VELKARO_TRY(age::Encryptor::create(how.recipients));
            VELKARO_TRY(encryptor.update(
                std::span(reinterpret_cast<const unsigned char*>(plain.data()), plain.size()), out));
            VELKARO_TRY(encryptor.finish(out));
        } else {
            kept.stored = plain;
        }
        kept.objectName = name + (encrypt ? ".age" : "");
        kept.described = RemoteManifest::Roles{.bytes = local->rolesBytes,
                                               .sha256 = local->rolesSha256,
                                               .object = kept.objectName,
                                               .objectBytes = static_cast<std::int64_t>(kept.stored.size()),
                                               .objectSha256 = lowerHex(VELKARO_TRY(sha256Of(kept.stored)))};
        return std::optional<KeptRoles>(std::move(kept));
    }

    // Whether the store's copy lacks the roles file kept here: its manifest covers none, names
    // another, or the object it names is gone or of another size.
    Result<bool> rolesLacking(const StoreCopy& before, bool keptHere) {
        if (!keptHere || !before.manifest) return false;
        if (!before.manifest->roles) return true;
        const RemoteManifest::Roles& roles = *before.manifest->roles;
        const std::string name = rolesFileName(before.manifest->archive);
        if (roles.object != name && roles.object != name + ".age") return true;
        const std::optional<ObjectHead> head = VELKARO_TRY(store.head(keyOf(roles.object)));
        return !head || head->size != roles.objectBytes;
    }

    // Why a copy that the store holds in part is copied again.
    static std::string copiedAgainBecause(const StoreCopy& before, bool objectThere) {
        if (objectThere) return "the store's copy lacked its roles file; copied again";
        if (before.object) return "the store's object had another size; copied again";
        return "the store's object was missing; copied again";
    }

    // One archive: skipped, copied (a manifest whose object is missing or of another size, or
    // whose roles file is missing, gets a new object and a new manifest of the same archive), or
    // failed.
    PushedArchive putOne(const ArchiveToPut& row) {
        PushedArchive result{.archive = row.name, .bytes = row.bytes, .seconds = 0, .reason = {}};
        const auto failed = [&result](const Error& e) {
            result.outcome = PushOutcome::failed;
            result.reason = e.text;
            return result;
        };
        auto looked = look(row);
        if (!looked) return failed(looked.error());
        const StoreCopy& before = *looked;
        auto roles = prepareRoles(row);
        if (!roles) return failed(roles.error());
        // A copy without the roles file kept here is not the whole backup: it is copied again.
        auto lacking = rolesLacking(before, roles->has_value());
        if (!lacking) return failed(lacking.error());
        const bool objectThere =
            before.object && before.manifest && before.object->size == before.manifest->objectBytes;
        if (objectThere && !*lacking) {
            if (before.signature == ManifestSignature::valid) {
                result.outcome = PushOutcome::skipped;
                result.reason = "already in the store";
                return result;
            }
            if (auto signedNow = signInStore(row, *before.manifest, before.manifestEtag); !signedNow)
                return failed(signedNow.error());
            result.outcome = PushOutcome::resigned;
            return result;
        }
        if (before.manifest) result.reason = copiedAgainBecause(before, objectThere);
        const auto started = std::chrono::steady_clock::now();
        std::int64_t objectBytes = 0;
        RemoteManifest m;
        auto written = upload(row, objectBytes, m);
        if (!written) return failed(written.error());
        // Up before the manifest that covers it, locked as the archive is.
        if (const std::optional<KeptRoles>& kept = *roles) {
            if (auto put = store.put(keyOf(kept->objectName), kept->stored, putOptions(row)); !put)
                return failed(put.error());
            m.roles = kept->described;
        }
        auto published = publish(row, before, *written, m, result);
        result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!published) return failed(published.error());
        published->seconds = result.seconds;
        return *published;
    }
};

// The first version of `keys` that is under a lock lasting past `now`, as its key (below `base`)
// and retain-until date; nullopt when every lock has passed. A date that does not read lasts.
Result<std::optional<LockedObject>> lastingLock(ObjectStore& store, std::span<const std::string* const> keys,
                                                std::span<const ObjectVersion> versions, const Instant& now,
                                                std::string_view base) {
    for (const std::string* key : keys) {
        for (const ObjectVersion& v : versions) {
            if (v.key != *key || v.deleteMarker) continue;
            const std::optional<ObjectHead> head =
                VELKARO_TRY(store.head(*key, v.versionId == "null" ? std::string() : v.versionId));
            if (!head || head->lockUntil.empty()) continue;
            const std::optional<Instant> lockedUntil = parseRfc3339(head->lockUntil);
            if (!lockedUntil || *lockedUntil > now)
                return std::optional<LockedObject>(LockedObject{key->substr(base.size()), head->lockUntil});
        }
    }
    return std::optional<LockedObject>();
}

// Retention's delete of one expired key: every version and delete marker of it goes for good (a
// failed PUT or a replaced manifest leaves versions behind in a versioned bucket).
Result<void> deleteEveryVersion(ObjectStore& store, const std::string& key,
                                std::span<const ObjectVersion> versions) {
    for (const ObjectVersion& v : versions) {
        if (v.key != key) continue;
        VELKARO_TRY(store.remove(key, v.versionId == "null" ? std::string() : v.versionId));
    }
    return {};
}

// The key of the roles file that a copy's manifest covers, "" when it covers none; only the names
// push writes, so that retention never deletes anything else a manifest names.
std::string rolesObjectKey(const RemoteObjectRow& row, const std::string& base) {
    if (!row.manifest || !row.manifest->roles) return {};
    const std::string& object = row.manifest->roles->object;
    const std::string name = rolesFileName(row.manifest->archive);
    if (object != name && object != name + ".age") return {};
    return base + object;
}

// Extends the lock of one kept object to `until`, never shortening it; the mode it has stays.
Result<void> renewLock(ObjectStore& store, const std::string& key, RetentionMode mode, const Instant& until) {
    const std::optional<ObjectHead> head = VELKARO_TRY(store.head(key));
    if (!head) return {};
    if (!head->lockUntil.empty()) {
        const std::optional<Instant> current = parseRfc3339(head->lockUntil);
        if (current && current->seconds >= until.seconds) return {};
    }
    if (head->lockMode == "COMPLIANCE") mode = RetentionMode::compliance;
    if (head->lockMode == "GOVERNANCE") mode = RetentionMode::governance;
    return store.putRetention(key, Retention{mode, until});
}

}  // namespace

std::optional<RetentionMode> lockMode(RemoteLock lock) {
    switch (lock) {
        case RemoteLock::none: return std::nullopt;
        case RemoteLock::governance: return RetentionMode::governance;
        case RemoteLock::compliance: return RetentionMode::compliance;
    }
    return std::nullopt;
}

Instant lockUntil(const Instant& created, int retentionDays, const Instant& now, bool newest) {
    std::int64_t until = std::max(created.seconds, newest ? now.seconds : created.seconds) +
                         (static_cast<std::int64_t>(retentionDays) + 1) * kDay;
    until = std::max(until, now.seconds + kDay);
    return Instant{until, 0};
}

std::int64_t storedBytesBound(std::int64_t bytes, std::size_t recipients) {
    if (recipients == 0) return bytes;
    // age: a header of about 100 bytes per recipient, a 16-byte nonce, then 16 bytes of tag per
    // 64 KiB chunk, the last one included.
    constexpr std::int64_t kChunk = std::int64_t{64} * 1024;
    return bytes + (bytes / kChunk + 1) * 16 + 16 + 1024 + static_cast<std::int64_t>(recipients) * 256;
}

std::optional<std::size_t> partSizeFor(std::int64_t objectBytes, std::size_t partBytes) {
    if (objectBytes <= static_cast<std::int64_t>(partBytes) * kMaxParts) return partBytes;
    const std::int64_t perPart = (objectBytes + kMaxParts - 1) / kMaxParts;
    const auto mib = static_cast<std::int64_t>(kMiB);
    const std::int64_t rounded = (perPart + mib - 1) / mib * mib;
    if (rounded > static_cast<std::int64_t>(kMaxPartBytes)) return std::nullopt;
    return static_cast<std::size_t>(rounded);
}

Result<void> BucketArchives::checkLock(RemoteLock lock) {
    if (lock != RemoteLock::none && !VELKARO_TRY(objects_.objectLockEnabled()))
        return fail("VELKARO_REMOTE_LOCK is set, but " + objects_.displayName("") +
                    " has no Object Lock enabled; nothing pushed");
    return {};
}

Result<std::vector<std::string>> BucketArchives::abortStaleUploads(const Instant& now,
                                                                   std::int64_t staleAfterSeconds) {
    std::vector<std::string> problems;
    const std::string base = settings_.prefix.empty() ? std::string() : settings_.prefix + "/";
    // Uploads left by a push that died: the store keeps their parts until someone aborts them.
    // Only keys of push's own form: other tools may share the bucket, even under the prefix.
    for (const MultipartUpload& upload : VELKARO_TRY(objects_.uploads(base))) {
        if (!isPushedObjectKey(upload.key, base)) continue;
        const std::optional<Instant> initiated = parseRfc3339(upload.initiated);
        if (!initiated || saturatingNanosBetween(now, *initiated) < staleAfterSeconds * 1'000'000'000)
            continue;
        if (auto aborted = objects_.abortUpload(upload.key, upload.uploadId); !aborted)
            problems.push_back(aborted.error().text);
    }
    return problems;
}

PushedArchive BucketArchives::put(const BucketWrite& how, const ArchiveToPut& archive, const Instant& now,
                                  int retentionDays) {
    auto verifyKey = publicKeyOf(how.signingKey);
    if (!verifyKey)
        return {.archive = archive.name,
                .outcome = PushOutcome::failed,
                .bytes = archive.bytes,
                .seconds = 0,
                .reason = verifyKey.error().text};
    Putter putter{how, settings_, objects_, now, *verifyKey, retentionDays};
    return putter.putOne(archive);
}

StoreRetention BucketArchives::applyRetention(const Instant& now, const RetentionRule& rule,
                                              RemoteLock lock) {
    StoreRetention report;
    const std::string base = settings_.prefix.empty() ? std::string() : settings_.prefix + "/";
    auto inStore =
        readRemoteInventory(objects_, settings_.prefix, trust_, now, Result<RetentionRule>(rule), 2);
    if (!inStore) {
        report.problems.push_back(inStore.error().text);
        return report;
    }
    // Every copy retention keeps stays locked past the day it may delete it; the two newest, kept
    // whatever their age, to a day past the period from now, so that they never lapse while a
    // host has stopped backing up; a tier's keeper of a period that a later one follows, to a
    // day past the end of that tier's keep.
    if (const std::optional<RetentionMode> mode = lockMode(lock)) {
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < inStore->inventory.archives.size(); ++i) {
            const ArchiveRow& row = inStore->inventory.archives[i];
            if (!row.expired && row.created) kept.push_back(i);
        }
        const std::vector<std::size_t> newest = twoNewest(kept, inStore->inventory.archives);
        for (const std::size_t i : kept) {
            Instant until = lockUntil(inStore->inventory.archives[i].created.value_or(Instant{}), rule.days,
                                      now, std::ranges::find(newest, i) != newest.end());
            if (const std::optional<Instant>& end = inStore->objects[i].tierEnd)
                until = std::max(until, Instant{end->seconds + kDay, 0});
            const std::string rolesKey = rolesObjectKey(inStore->objects[i], base);
            for (const std::string* key : std::initializer_list<const std::string*>{
                     &inStore->objects[i].objectKey, &rolesKey, &inStore->objects[i].manifestKey}) {
                if (key->empty()) continue;
                if (auto renewed = renewLock(objects_, *key, *mode, until); !renewed)
                    report.problems.push_back(renewed.error().text);
            }
        }
    }

    // Newest first, as the directory's retention deletes; each object before its manifest, so
    // that no object is ever left without the manifest that proved it expired. A locked object is
    // the store doing its job, not a failure: it stays, is reported, and goes on a later push.
    if (std::ranges::none_of(inStore->inventory.archives, &ArchiveRow::expired)) return report;
    auto versions = objects_.versions(base);
    if (!versions) {
        report.problems.push_back(versions.error().text);
        return report;
    }
    for (std::size_t i = 0; i < inStore->inventory.archives.size(); ++i) {
        if (!inStore->inventory.archives[i].expired) continue;
        const RemoteObjectRow& row = inStore->objects[i];
        const std::string rolesKey = rolesObjectKey(row, base);
        // The roles file first, the manifest last: a failure leaves no manifest without its object.
        std::vector<const std::string*> keys;
        if (!rolesKey.empty()) keys.push_back(&rolesKey);
        keys.push_back(&row.objectKey);
        keys.push_back(&row.manifestKey);
        // A copy with any version still locked is not touched at all: the store would refuse
        // part of it, and an object must never go while its manifest stays, nor the other way.
        auto locked = lastingLock(objects_, keys, *versions, now, base);
        if (!locked) {
            report.problems.push_back(locked.error().text);
            continue;
        }
        if (std::optional<LockedObject>& lasting = *locked; lasting.has_value()) {
            report.locked.push_back(std::move(*lasting));
            continue;
        }
        for (const std::string* key : keys) {
            if (auto gone = deleteEveryVersion(objects_, *key, *versions); !gone) {
                report.problems.push_back(gone.error().text);
                break;
            }
            if (key != &row.manifestKey) report.deleted.push_back(key->substr(base.size()));
        }
    }
    return report;
}

}  // namespace velkaro
