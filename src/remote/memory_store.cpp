/*
 * Keeps a bucket in memory and answers as an S3 store would, down to the wording of its errors.
 * Each key maps to its versions, oldest first, and the last one is what a plain read sees; if that
 * is a delete marker, the object counts as gone. Requests pass through ask, which logs them and
 * may inject a failure before anything changes. MemoryWriter sits on top: it buffers what it is
 * given, sends a short object with one put and a longer one as a multipart upload, whose parts
 * wait in uploads_ until they are joined or aborted.
 */
#include "remote/memory_store.h"

#include <algorithm>
#include <utility>

namespace velkaro {
namespace {

constexpr std::size_t kPiece = std::size_t{64} << 10;
constexpr std::size_t kPage = 1000;
constexpr std::size_t kMinPart = std::size_t{5} << 20;

// ETags are stored with their quotes, but a caller may hold one without them; stripping a
// surrounding pair from both sides lets either form match.
std::string_view unquoted(std::string_view etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag.substr(1, etag.size() - 2);
    return etag;
}

class MemoryWriter final : public ObjectWriter {
public:
    MemoryWriter(MemoryStore& store, std::string key, WriterOptions options)
        : store_(store), key_(std::move(key)), options_(std::move(options)) {}
    MemoryWriter(const MemoryWriter&) = delete;
    MemoryWriter& operator=(const MemoryWriter&) = delete;
    MemoryWriter(MemoryWriter&&) = delete;
    MemoryWriter& operator=(MemoryWriter&&) = delete;
    ~MemoryWriter() override {
        // An upload that was begun but not completed is dropped with the writer, so its parts do
        // not stay in the store. A failure has nowhere to go from a destructor and is ignored.
        if (uploadId_) (void)store_.abortUpload(key_, *uploadId_);
    }

    // Cuts the stream into parts of exactly partBytes, whatever the size of the pieces. With 5 MiB
    // parts, 12 MiB written sends two parts and leaves 2 MiB in part_ for finish.
    Result<void> write(std::string_view piece) override {
        while (!piece.empty()) {
            const std::size_t n = std::min(piece.size(), options_.partBytes - part_.size());
            part_.append(piece.substr(0, n));
            piece.remove_prefix(n);
            if (part_.size() < options_.partBytes) break;
            // The upload starts only once a part is full, so a shorter object never opens one. An
            // object of exactly partBytes does, and finish then has no rest to send.
            if (!uploadId_) uploadId_ = VELKARO_TRY(store_.createUpload(key_));
            VELKARO_TRY(store_.uploadPart(key_, *uploadId_, std::exchange(part_, std::string())));
        }
        return {};
    }

    Result<std::string> finish() override {
        if (!uploadId_) {
            const std::optional<std::string> tag = VELKARO_TRY(store_.put(key_, part_, options_.put));
            // put reports an unmet condition as an empty value, not an error; a writer's caller
            // has only the error to learn it from.
            if (!tag) return fail(store_.displayName(key_) + ": the store refused the write's condition");
            return *tag;
        }
        if (!part_.empty())
            VELKARO_TRY(store_.uploadPart(key_, *uploadId_, std::exchange(part_, std::string())));
        std::string etag = VELKARO_TRY(store_.completeUpload(key_, *uploadId_, options_.put));
        // Tells the destructor that nothing is left to abort. If completing fails, the id stays
        // and the upload is aborted there.
        uploadId_.reset();
        return etag;
    }

private:
    MemoryStore& store_;
    std::string key_;
    WriterOptions options_;
    std::string part_;
    std::optional<std::string> uploadId_;
};

}  // namespace

MemoryStore::MemoryStore(MemoryStoreOptions options) : options_(std::move(options)) {
    // S3 offers object lock only on versioned buckets, so asking for the lock turns versioning on.
    if (options_.objectLock) options_.versioned = true;
}

// Logs first, so a request that `fault` makes fail is still in `requests`. Operations call this
// before they read or change anything, which leaves the store as it was after an injected failure.
Result<void> MemoryStore::ask(std::string_view request, const std::string& key) {
    requests.push_back(std::string(request) + " " + key);
    if (fault) {
        if (std::optional<Error> e = fault(request, key)) return std::unexpected(std::move(*e));
    }
    return {};
}

std::string MemoryStore::displayName(std::string_view key) const {
    std::string name = "s3://" + options_.bucket;
    if (!key.empty()) name += "/" + std::string(key);
    return name;
}

// The pointer leads into the key's version list, so it must not be used after a version is added
// to or removed from that key.
MemoryStore::Version* MemoryStore::current(const std::string& key) {
    const auto found = objects_.find(key);
    if (found == objects_.end() || found->second.empty() || found->second.back().deleteMarker) return nullptr;
    return &found->second.back();
}

// With an id this may return a delete marker, unlike current; the caller has to check for one.
MemoryStore::Version* MemoryStore::version(const std::string& key, const std::string& versionId) {
    if (versionId.empty()) return current(key);
    const auto found = objects_.find(key);
    if (found == objects_.end()) return nullptr;
    for (Version& v : found->second) {
        if (v.id == versionId) return &v;
    }
    return nullptr;
}

ObjectHead MemoryStore::headOf(const Version& v) const {
    ObjectHead h;
    h.size = static_cast<std::int64_t>(v.bytes.size());
    h.etag = v.etag;
    h.versionId = options_.versioned ? v.id : std::string();
    if (v.retention) {
        h.lockMode = v.retention->mode == RetentionMode::compliance ? "COMPLIANCE" : "GOVERNANCE";
        h.lockUntil = isoTime(v.retention->retainUntil);
    }
    return h;
}

// One counter serves versions, delete markers and uploads, so no number is used twice: a first
// object gets etag "m1" in quotes and, when versioned, id "v1". Without versioning the id is
// "null" and the new bytes replace the old.
std::string MemoryStore::store(const std::string& key, std::string bytes, const PutOptions& options) {
    ++counter_;
    Version v{.id = options_.versioned ? "v" + std::to_string(counter_) : "null",
              .deleteMarker = false,
              .bytes = std::move(bytes),
              .etag = "\"m" + std::to_string(counter_) + "\"",
              .retention = options.retention};
    std::vector<Version>& kept = objects_[key];
    if (!options_.versioned) kept.clear();
    kept.push_back(std::move(v));
    return kept.back().etag;
}

// Feeds the listing page by page, so its limits are applied as they would be to a real store's
// answers. Only one LIST is logged, however many pages there are.
Result<std::vector<ObjectInfo>> MemoryStore::list(const std::string& prefix, ListingLimits limits) {
    VELKARO_TRY(ask("LIST", prefix));
    ObjectListing listing(limits);
    ObjectListPage page;
    std::size_t pages = 0;
    for (auto at = objects_.lower_bound(prefix); at != objects_.end() && at->first.starts_with(prefix);
         ++at) {
        if (at->second.empty() || at->second.back().deleteMarker) continue;
        // A full page is handed over only when another object turns up, so 1000 objects make one
        // final page and 1001 make a truncated page and a second one.
        if (page.objects.size() == kPage) {
            page.truncated = true;
            page.nextContinuationToken = "page " + std::to_string(++pages);
            const auto more = listing.add(std::exchange(page, ObjectListPage{}));
            if (!more)
                return std::unexpected(wrap("GET " + displayName("") + " (list objects)", more.error()));
        }
        const Version& v = at->second.back();
        page.objects.push_back({at->first, static_cast<std::int64_t>(v.bytes.size()), {}, v.etag});
    }
    const auto last = listing.add(std::move(page));
    if (!last) return std::unexpected(wrap("GET " + displayName("") + " (list objects)", last.error()));
    return std::move(listing).take();
}

Result<S3Client::ObjectSample> MemoryStore::sample(const std::string& prefix, int maxPages) {
    S3Client::ObjectSample s;
    s.objects = VELKARO_TRY(list(prefix, ListingLimits{}));
    // The full list is read and then cut: with maxPages 2 and 2500 objects, 2000 are returned and
    // `complete` is false. Exactly 2000 counts as complete.
    const std::size_t most = static_cast<std::size_t>(std::max(maxPages, 0)) * kPage;
    s.complete = s.objects.size() <= most;
    if (!s.complete) s.objects.resize(most);
    return s;
}

Result<ObjectHead> MemoryStore::get(const std::string& key, const ByteSink& sink) {
    VELKARO_TRY(ask("GET", key));
    const Version* v = current(key);
    if (v == nullptr)
        return fail("GET " + displayName(key) + ": 404 NoSuchKey: The specified key does not exist.");
    const std::string_view bytes = v->bytes;
    // Bytes go out in pieces of at most 64 KiB, and not at all for an empty object. `v` is read
    // again afterwards, so the sink must not write or delete this key.
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        if (auto taken = sink(bytes.substr(at, kPiece)); !taken)
            return std::unexpected(wrap("GET " + displayName(key), std::move(taken).error()));
    }
    return headOf(*v);
}

Result<std::string> MemoryStore::getSmall(const std::string& key, std::size_t maxBytes) {
    std::string bytes;
    const ByteSink collect = collectInto(bytes, maxBytes);
    VELKARO_TRY(get(key, collect));
    return bytes;
}

Result<std::optional<std::string>> MemoryStore::put(const std::string& key, std::string_view bytes,
                                                    const PutOptions& options) {
    VELKARO_TRY(ask("PUT", key));
    if (options.retention && !options_.objectLock)
        return fail("PUT " + displayName(key) +
                    ": 400 InvalidRequest: Bucket is missing Object Lock Configuration");
    // A delete marker counts as no object here: ifNoneMatch then lets the write through and
    // ifMatch refuses it.
    const Version* there = current(key);
    if (options.ifNoneMatch && there != nullptr) return std::nullopt;
    if (!options.ifMatch.empty() && (there == nullptr || unquoted(there->etag) != unquoted(options.ifMatch)))
        return std::nullopt;
    return store(key, std::string(bytes), options);
}

Result<std::unique_ptr<ObjectWriter>> MemoryStore::writer(const std::string& key,
                                                          const WriterOptions& options) {
    // The writer keeps a reference to this store, which must outlive it. Nothing is requested
    // until a part is full or finish is called.
    return std::make_unique<MemoryWriter>(*this, key, options);
}

Result<std::optional<ObjectHead>> MemoryStore::head(const std::string& key, const std::string& versionId) {
    VELKARO_TRY(ask("HEAD", key));
    const Version* v = version(key, versionId);
    if (v == nullptr || v->deleteMarker) return std::nullopt;
    return headOf(*v);
}

Result<void> MemoryStore::remove(const std::string& key, const std::string& versionId) {
    VELKARO_TRY(ask("DELETE", key));
    const auto found = objects_.find(key);
    // Deleting what is not there succeeds, as it does in S3, so a repeated delete is no error.
    if (found == objects_.end()) return {};
    std::vector<Version>& kept = found->second;
    // This path ignores retention: the locked version stays, merely hidden. Removing the marker by
    // its id brings the object back.
    if (versionId.empty() && options_.versioned) {
        // A versioned bucket only hides the object behind a delete marker.
        ++counter_;
        kept.push_back({.id = "v" + std::to_string(counter_),
                        .deleteMarker = true,
                        .bytes = {},
                        .etag = {},
                        .retention = {}});
        return {};
    }
    const std::string id = versionId.empty() ? std::string("null") : versionId;
    const auto v = std::ranges::find(kept, id, &Version::id);
    if (v == kept.end()) return {};
    // Both retention modes refuse alike, and the lock ends at the very moment `now` reaches
    // retainUntil.
    if (const std::optional<Retention>& lock = v->retention; lock && lock->retainUntil > now)
        return fail("DELETE " + displayName(key) + ": 403 AccessDenied: forbidden by object lock");
    kept.erase(v);
    if (kept.empty()) objects_.erase(found);
    return {};
}

Result<std::vector<ObjectVersion>> MemoryStore::versions(const std::string& prefix) {
    VELKARO_TRY(ask("LIST", prefix));
    std::vector<ObjectVersion> all;
    for (auto at = objects_.lower_bound(prefix); at != objects_.end() && at->first.starts_with(prefix);
         ++at) {
        // The store lists each key's versions newest first.
        for (auto v = at->second.rbegin(); v != at->second.rend(); ++v)
            all.push_back({at->first, v->id, v->deleteMarker});
    }
    return all;
}

Result<bool> MemoryStore::objectLockEnabled() {
    VELKARO_TRY(ask("GET", "?object-lock"));
    return options_.objectLock;
}

Result<void> MemoryStore::putRetention(const std::string& key, const Retention& retention) {
    VELKARO_TRY(ask("RETENTION", key));
    Version* v = current(key);
    if (v == nullptr)
        return fail("PUT " + displayName(key) +
                    " (retention): 404 NoSuchKey: The specified key does not exist.");
    if (!options_.objectLock)
        return fail("PUT " + displayName(key) +
                    " (retention): 400 InvalidRequest: Bucket is missing Object Lock Configuration");
    // The same or a later date is accepted; only an earlier one is refused. Older versions of the
    // key keep the retention they have.
    if (v->retention && v->retention->retainUntil > retention.retainUntil)
        return fail("PUT " + displayName(key) +
                    " (retention): 403 AccessDenied: the lock cannot be shortened");
    v->retention = retention;
    return {};
}

// Asks nothing and logs nothing, and takes the start time from its caller, so an upload of any age
// can be set up directly; createUpload is the logged way in and uses `now`.
std::string MemoryStore::startUpload(const std::string& key, const Instant& initiated) {
    ++counter_;
    uploads_.push_back({key, "u" + std::to_string(counter_), initiated, {}});
    return uploads_.back().id;
}

// Key and id must both match: the right id under another key finds nothing. The pointer holds only
// until uploads_ changes.
MemoryStore::Upload* MemoryStore::upload(const std::string& key, const std::string& uploadId) {
    for (Upload& u : uploads_) {
        if (u.key == key && u.id == uploadId) return &u;
    }
    return nullptr;
}

Result<std::vector<MultipartUpload>> MemoryStore::uploads(const std::string& prefix) {
    VELKARO_TRY(ask("LIST", prefix + "?uploads"));
    std::vector<MultipartUpload> found;
    for (const Upload& u : uploads_) {
        if (u.key.starts_with(prefix)) found.push_back({u.key, u.id, isoTime(u.initiated)});
    }
    // Sorted by key alone, so the order among several uploads of one key is not fixed.
    std::ranges::sort(found, {}, &MultipartUpload::key);
    return found;
}

Result<void> MemoryStore::abortUpload(const std::string& key, const std::string& uploadId) {
    VELKARO_TRY(ask("ABORT", key));
    // A second abort of the same upload fails here, since the first one removed it with its parts.
    if (upload(key, uploadId) == nullptr)
        return fail("DELETE " + displayName(key) +
                    " (abort upload): 404 NoSuchUpload: The specified upload does not exist.");
    std::erase_if(uploads_, [&](const Upload& u) { return u.key == key && u.id == uploadId; });
    return {};
}

Result<std::string> MemoryStore::createUpload(const std::string& key) {
    VELKARO_TRY(ask("CREATE", key));
    return startUpload(key, now);
}

Result<void> MemoryStore::uploadPart(const std::string& key, const std::string& uploadId, std::string bytes) {
    VELKARO_TRY(ask("PART", key));
    Upload* u = upload(key, uploadId);
    if (u == nullptr)
        return fail("PUT " + displayName(key) +
                    " (part): 404 NoSuchUpload: The specified upload does not exist.");
    // Parts carry no number: the order of the calls is the order in the finished object.
    u->parts.push_back(std::move(bytes));
    return {};
}

Result<std::string> MemoryStore::completeUpload(const std::string& key, const std::string& uploadId,
                                                const PutOptions& options) {
    VELKARO_TRY(ask("COMPLETE", key));
    Upload* u = upload(key, uploadId);
    if (u == nullptr)
        return fail("POST " + displayName(key) +
                    " (complete upload): 404 NoSuchUpload: The specified upload does not exist.");
    std::string bytes;
    for (std::size_t i = 0; i < u->parts.size(); ++i) {
        // Every part but the last must be at least 5 MiB, as the store wants.
        if (i + 1 < u->parts.size() && u->parts[i].size() < kMinPart)
            return fail("POST " + displayName(key) + " (complete upload): 400 EntityTooSmall: part " +
                        std::to_string(i + 1) + " is smaller than 5 MiB");
        bytes += u->parts[i];
    }
    // `u` is not valid past this line; the joined bytes are already in `bytes`.
    std::erase_if(uploads_, [&](const Upload& x) { return x.key == key && x.id == uploadId; });
    return store(key, std::move(bytes), options);
}

}  // namespace velkaro
