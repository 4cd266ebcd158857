#include "ctl/push.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "age/keys.h"
#include "age/stream.h"
#include "ctl/inventory.h"
#include "ctl/remote_store.h"
#include "store/manifest.h"
#include "store/rfc3339.h"
#include "sys/clock.h"
#include "sys/ed25519.h"
#include "sys/fs.h"
#include "sys/sha256.h"
#include "sys/text.h"

namespace velkaro {
namespace {

constexpr std::size_t kReadPiece = std::size_t{1} << 20;

// Parts in flight: the reading thread hands full parts over, `jobs` threads upload them, each
// with its own client. One part waits at most: reading outruns any upload, so an idle worker
// finds it ready, and memory stays at jobs + 2 parts (that one and the one being filled). An
// uploaded part's buffer comes back for the next, so the parts are allocated once, not per part.
class PartUploader {
public:
    PartUploader(const S3Target& target, std::string key, std::string uploadId, int jobs)
        : key_(std::move(key)), uploadId_(std::move(uploadId)) {
        for (int i = 0; i < jobs; ++i)
            workers_.emplace_back([this, target] { work(target); });
    }
    PartUploader(const PartUploader&) = delete;
    PartUploader& operator=(const PartUploader&) = delete;
    ~PartUploader() { stop(); }

    // Waits for room, then queues the part; the first upload error comes back instead.
    Result<void> submit(std::string bytes) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return error_ || queue_.empty(); });
        if (error_) return std::unexpected(*error_);
        queue_.push_back({++numbered_, std::move(bytes)});
        changed_.notify_all();
        return {};
    }

    // A buffer of an uploaded part, emptied, or a new one.
    std::string spare() {
        const std::lock_guard lock(mutex_);
        if (spare_.empty()) return {};
        std::string bytes = std::move(spare_.back());
        spare_.pop_back();
        return bytes;
    }

    // Every part uploaded, in order, or the first error.
    Result<std::vector<CompletedPart>> finish() {
        stop();
        if (error_) return std::unexpected(*error_);
        std::ranges::sort(done_, {}, &CompletedPart::partNumber);
        return done_;
    }

private:
    struct Part {
        int number = 0;
        std::string bytes;
    };

    void stop() {
        {
            const std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        workers_.clear();  // joins
    }

    void work(const S3Target& target) {
        auto client = S3Client::open(target);
        for (;;) {
            std::unique_lock lock(mutex_);
            if (!client && !error_) error_ = client.error();
            changed_.wait(lock, [this] { return error_ || closing_ || !queue_.empty(); });
            if (error_ || queue_.empty()) return;
            Part part = std::move(queue_.front());
            queue_.pop_front();
            changed_.notify_all();
            lock.unlock();
            auto etag = client->uploadPart(key_, uploadId_, part.number, part.bytes);
            lock.lock();
            if (!etag) {
                if (!error_) error_ = etag.error();
            } else {
                done_.push_back({part.number, std::move(*etag)});
            }
            part.bytes.clear();
            spare_.push_back(std::move(part.bytes));
            changed_.notify_all();
        }
    }

    std::string key_;
    std::string uploadId_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Part> queue_;
    std::vector<std::string> spare_;
    std::vector<CompletedPart> done_;
    std::optional<Error> error_;
    int numbered_ = 0;
    bool closing_ = false;
    std::vector<std::jthread> workers_;
};

// What push needs of a local archive in state ok.
struct ArchiveRowRef {
    std::string name;
    Instant created;
    std::string createdAt;
    std::int64_t bytes = 0;
    std::string sha256;
};

struct Pusher {
    const PushOptions& options;
    const RemoteSettings& remote;
    const RemoteCopySettings& copy;
    S3Client& client;
    std::vector<age::Recipient> recipients;
    Ed25519PrivateKey signingKey;
    Ed25519PublicKey verifyKey;  // the signing key's own
    int retentionDays = 0;

    // The lock every object and manifest of the archive gets: past the day retention in the store
    // may delete it, and at least a day from now, as the store refuses a date in the past.
    [[nodiscard]] PutOptions putOptions(const Instant& created) const {
        PutOptions put;
        const std::optional<RetentionMode> mode = lockMode(copy.lock);
        if (!mode) return put;
        constexpr std::int64_t kDay = 86'400;
        const std::int64_t until =
            std::max(created.seconds + (retentionDays + 1) * kDay, wallClockNow().seconds + kDay);
        put.retention = Retention{*mode, Instant{until, 0}};
        return put;
    }

    [[nodiscard]] std::string keyOf(std::string_view name) const { return remoteKey(remote, name); }

    // Skipped (true), to be pushed (false), or a failure: what the store holds under the name.
    Result<bool> alreadyThere(const ArchiveRowRef& row, const std::string& manifestKey) {
        auto head = VELKARO_TRY(client.headObject(manifestKey));
        if (!head) return false;
        const std::string text = VELKARO_TRY(client.getObjectBytes(manifestKey));
        const std::optional<RemoteManifest> m = decodeRemoteManifest(text);
        if (m && m->archive == row.name && m->sha256 == row.sha256 && m->bytes == row.bytes) {
            VELKARO_TRY(signedInStore(row, manifestKey, *m));
            return true;
        }
        return fail("the store holds another archive of that name");
    }

    // Copies pushed before manifests were signed, whose local archive still matches them: the
    // manifest is signed now, once the object proves to be the one it describes (read whole).
    // One signed by another key is left alone and refused. `resigned` says it was signed now.
    bool resigned = false;
    Result<void> signedInStore(const ArchiveRowRef& row, const std::string& manifestKey, RemoteManifest m) {
        resigned = false;
        const ManifestSignature signature = checkManifestSignature(m, verifyKey);
        if (signature == ManifestSignature::valid) return {};
        if (signature == ManifestSignature::bad)
            return fail(
                "the store's manifest of that name is not signed by VELKARO_REMOTE_SIGNING_KEY_FILE's key; "
                "left as it is");
        if (m.object != row.name && m.object != row.name + ".age")
            return fail("the store's unsigned manifest names another object: " + m.object + "; not signed");
        Sha256Stream stored;
        VELKARO_TRY(client.getObject(keyOf(m.object), [&](std::string_view piece) -> Result<void> {
            stored.update(std::span(reinterpret_cast<const unsigned char*>(piece.data()), piece.size()));
            return {};
        }));
        const std::string digest = VELKARO_TRY(stored.hex());
        if (stored.count() != m.objectBytes || digest != m.objectSha256)
            return fail("the store's unsigned copy does not match its manifest (object " +
                        std::to_string(stored.count()) + " bytes, sha256 " + digest + "); not signed");
        const std::string text = VELKARO_TRY(signedRemoteManifest(std::move(m), signingKey));
        VELKARO_TRY(client.putObject(manifestKey, text, putOptions(row.created)));
        resigned = true;
        return {};
    }

    Result<void> upload(const ArchiveRowRef& row, std::int64_t& objectBytes) {
        const bool encrypt = copy.encryption == RemoteEncryption::age;
        const std::string objectName = row.name + (encrypt ? ".age" : "");
        const std::string objectKey = keyOf(objectName);
        const std::string path = options.dir + "/" + row.name;
        const PutOptions put = putOptions(row.created);
        const Fd fd = VELKARO_TRY(openRegular(path, false)).fd;

        Sha256Stream plain;
        Sha256Stream stored;
        std::string part;
        std::optional<std::string> uploadId;
        std::unique_ptr<PartUploader> uploader;
        const auto abortUpload = [&] {
            uploader.reset();
            if (uploadId) (void)client.abortMultipartUpload(objectKey, *uploadId);
        };
        // Every part is exactly partBytes but the last, in a buffer reserved whole so that
        // appending never moves it.
        const age::Sink out = [&](std::span<const unsigned char> bytes) -> Result<void> {
            stored.update(bytes);
            while (!bytes.empty()) {
                if (part.capacity() < options.partBytes) part.reserve(options.partBytes);
                const std::size_t n = std::min(bytes.size(), options.partBytes - part.size());
                part.append(reinterpret_cast<const char*>(bytes.data()), n);
                bytes = bytes.subspan(n);
                if (part.size() < options.partBytes) break;
                if (!uploadId) {
                    uploadId = VELKARO_TRY(client.createMultipartUpload(objectKey, put));
                    uploader =
                        std::make_unique<PartUploader>(client.target(), objectKey, *uploadId, options.jobs);
                }
                VELKARO_TRY(uploader->submit(std::move(part)));
                part = uploader->spare();  // after the wait: by then a worker has given one back
            }
            return {};
        };
        std::optional<age::Encryptor> encryptor;
        if (encrypt) encryptor = VELKARO_TRY(age::Encryptor::create(recipients));

        auto streamed = [&]() -> Result<void> {
            std::vector<unsigned char> buf(kReadPiece);
            for (;;) {
                const std::size_t n = VELKARO_TRY(readSome(fd, path, std::as_writable_bytes(std::span(buf))));
                if (n == 0) break;
                const std::span<const unsigned char> piece(buf.data(), n);
                plain.update(piece);
                if (encryptor) {
                    VELKARO_TRY(encryptor->update(piece, out));
                } else {
                    VELKARO_TRY(out(piece));
                }
                if (options.progress) options.progress(row.name, plain.count(), row.bytes);
            }
            if (encryptor) VELKARO_TRY(encryptor->finish(out));
            // Only now is the hash known: a damaged archive never completes its upload.
            const std::string digest = VELKARO_TRY(plain.hex());
            if (digest != row.sha256 || plain.count() != row.bytes)
                return fail("the archive does not match its manifest (sha256 " + digest + ", " +
                            std::to_string(plain.count()) + " bytes); not copied");
            if (!uploadId) return client.putObject(objectKey, part, put);
            if (!part.empty()) VELKARO_TRY(uploader->submit(std::exchange(part, std::string())));
            const std::vector<CompletedPart> parts = VELKARO_TRY(uploader->finish());
            VELKARO_TRY(client.completeMultipartUpload(objectKey, *uploadId, parts));
            // The gateway ignores retention headers on the upload's creation (a single PUT keeps
            // them), so the completed object gets its lock in a request of its own, before any
            // manifest names it.
            if (put.retention) return client.putObjectRetention(objectKey, *put.retention);
            return {};
        }();
        if (!streamed) {
            abortUpload();
            return std::unexpected(streamed.error());
        }
        objectBytes = stored.count();
        const std::string objectSha256 = VELKARO_TRY(stored.hex());
        const std::string text =
            VELKARO_TRY(manifestText(row, objectName, stored.count(), objectSha256, encrypt));
        return client.putObject(keyOf(row.name + ".json"), text, put);
    }

    // The store's manifest of an uploaded object: what the local manifest says, what went up, and
    // the recipients it was encrypted to, so that a reader whose key does not fit is told whose
    // does; signed, so that readers can tell it from one planted with the store's keys alone.
    [[nodiscard]] Result<std::string> manifestText(const ArchiveRowRef& row, const std::string& objectName,
                                                   std::int64_t objectBytes, const std::string& objectSha256,
                                                   bool encrypt) const {
        RemoteManifest m{.createdAt = row.createdAt,
                         .archive = row.name,
                         .bytes = row.bytes,
                         .sha256 = row.sha256,
                         .object = objectName,
                         .objectBytes = objectBytes,
                         .objectSha256 = objectSha256,
                         .encryption = encrypt ? "age" : "none",
                         .recipients = {},
                         .signature = {}};
        if (encrypt) {
            for (const age::Recipient& r : recipients)
                m.recipients.push_back(age::formatRecipient(r));
        }
        return signedRemoteManifest(std::move(m), signingKey);
    }
};

// Retention's delete of one expired key: the version the store reports goes for good (a versioned
// bucket would otherwise only hide it behind a delete marker). A version under a lock that lasts
// is left alone: kept (false) with `until` set.
Result<bool> deleteUnlessLocked(S3Client& client, const std::string& key, const Instant& now,
                                std::string& until) {
    const std::optional<ObjectHead> head = VELKARO_TRY(client.headObject(key));
    if (!head) return true;
    if (!head->lockUntil.empty()) {
        const std::optional<Instant> lockedUntil = parseRfc3339(head->lockUntil);
        if (!lockedUntil || *lockedUntil > now) {
            until = head->lockUntil;
            return false;
        }
    }
    VELKARO_TRY(client.deleteObject(key, head->versionId));
    return true;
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

bool PushReport::ok() const {
    return problems.empty() && std::ranges::none_of(archives, [](const PushedArchive& a) {
               return a.outcome == PushOutcome::failed;
           });
}

S3Target remoteTarget(const RemoteSettings& remote) {
    return {.endpoint = remote.endpoint,
            .region = remote.region,
            .bucket = remote.bucket,
            .accessKeyId = remote.accessKeyId,
            .secretAccessKey = remote.secretAccessKey,
            .sessionToken = remote.sessionToken,
            .caBundle = remote.caBundle};
}

Result<PushReport> push(const PushOptions& options, const RemoteSettings& remote,
                        const RemoteCopySettings& copy, const Result<int>& retentionDays) {
    std::vector<age::Recipient> recipients;
    if (copy.encryption == RemoteEncryption::age) {
        if (copy.recipientsFile.empty())
            return fail(
                "VELKARO_REMOTE_RECIPIENTS_FILE is not set: push sends nothing unencrypted unless "
                "VELKARO_REMOTE_ENCRYPTION=none");
        const std::string text = VELKARO_TRY(readWholeFile(copy.recipientsFile));
        auto parsed = age::parseRecipients(text);
        if (!parsed) return std::unexpected(wrap(copy.recipientsFile, std::move(parsed).error()));
        recipients = std::move(*parsed);
    }
    if (copy.signingKeyFile.empty())
        return fail("VELKARO_REMOTE_SIGNING_KEY_FILE is not set: push signs every manifest it writes");
    const std::string pem = VELKARO_TRY(readPrivateFile(copy.signingKeyFile));
    auto signingKey = parseEd25519PrivateKey(pem);
    if (!signingKey) return std::unexpected(wrap(copy.signingKeyFile, std::move(signingKey).error()));
    const Ed25519PublicKey verifyKey = VELKARO_TRY(publicKeyOf(*signingKey));
    const int days = VELKARO_TRY(retentionDays);
    const Inventory local = VELKARO_TRY(takeInventory(options.dir, wallClockNow(), Result<int>(days), true));
    S3Client client = VELKARO_TRY(S3Client::open(remoteTarget(remote)));
    if (copy.lock != RemoteLock::none && !VELKARO_TRY(client.objectLockEnabled()))
        return fail("VELKARO_REMOTE_LOCK is set, but " + client.displayName("") +
                    " has no Object Lock enabled; nothing pushed");

    PushReport report;
    const std::string base = remote.prefix.empty() ? std::string() : remote.prefix + "/";
    // Uploads left by a push that died: the store keeps their parts until someone aborts them.
    // Also the first request, whose answer carries the store's reason when keys or bucket are wrong.
    const Instant now = wallClockNow();
    for (const MultipartUpload& upload : VELKARO_TRY(client.listMultipartUploads(base))) {
        const std::optional<Instant> initiated = parseRfc3339(upload.initiated);
        if (!initiated || saturatingNanosBetween(now, *initiated) < options.staleAfterSeconds * 1'000'000'000)
            continue;
        if (auto aborted = client.abortMultipartUpload(upload.key, upload.uploadId); !aborted)
            report.problems.push_back(aborted.error().text);
    }

    Pusher pusher{options, remote, copy, client, std::move(recipients), *signingKey, verifyKey, days};
    std::size_t taken = 0;
    for (const auto& row : local.archives) {
        if (row.state != ArchiveState::ok || !row.created || !row.sha256) continue;
        if (options.newest && taken >= *options.newest) break;
        ++taken;
        const ArchiveRowRef ref{row.name, *row.created, formatCreatedAt(*row.created), row.bytes,
                                *row.sha256};
        PushedArchive result{.archive = row.name, .bytes = row.bytes, .seconds = 0, .reason = {}};
        auto there = pusher.alreadyThere(ref, pusher.keyOf(row.name + ".json"));
        if (!there) {
            result.outcome = PushOutcome::failed;
            result.reason = there.error().text;
        } else if (*there) {
            result.outcome = pusher.resigned ? PushOutcome::resigned : PushOutcome::skipped;
        } else {
            const auto started = std::chrono::steady_clock::now();
            std::int64_t objectBytes = 0;
            auto pushed = pusher.upload(ref, objectBytes);
            result.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (!pushed) {
                result.outcome = PushOutcome::failed;
                result.reason = pushed.error().text;
            }
        }
        report.archives.push_back(std::move(result));
    }

    // Retention by the directory's own rule, on what the store's manifests prove.
    // Push's own view of the store: only what it signed counts, so retention never deletes a copy
    // planted or left unsigned.
    const StoreTrust trust{.encryption = copy.encryption, .verifyKey = verifyKey, .allowUnsigned = false};
    auto store = readRemoteInventory(client, remote.prefix, trust, wallClockNow(), Result<int>(days), 2);
    if (!store) {
        report.problems.push_back(store.error().text);
        return report;
    }
    // Newest first, as the directory's retention deletes; each object before its manifest, so
    // that no object is ever left without the manifest that proved it expired. A locked object is
    // the store doing its job, not a failure: it stays, is reported, and goes on a later push.
    const Instant deleteTime = wallClockNow();
    for (std::size_t i = 0; i < store->inventory.archives.size(); ++i) {
        if (!store->inventory.archives[i].expired) continue;
        const RemoteObjectRow& row = store->objects[i];
        for (const std::string* key : {&row.objectKey, &row.manifestKey}) {
            std::string until;
            auto gone = deleteUnlessLocked(client, *key, deleteTime, until);
            if (!gone) {
                report.problems.push_back(gone.error().text);
                break;
            }
            if (!*gone) {
                report.locked.push_back({key->substr(base.size()), until});
                break;
            }
            if (key == &row.objectKey) report.deleted.push_back(key->substr(base.size()));
        }
    }
    return report;
}

}  // namespace velkaro
