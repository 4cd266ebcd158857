// An object store as the bucket code needs it: keys under a prefix, streamed reads, small writes
// with conditions and a lock, a writer for large objects, versions, object lock, unfinished
// uploads. Two implementations: the S3 client (remote/s3_store.h) and one in memory for tests
// (remote/memory_store.h); one driver test suite holds both to the same answers.
//
// Errors are one line naming the request, as S3Client's are; nothing is retried. A listing is
// followed within ListingLimits (pages, entries, no token twice) and refused whole past them.
// Bodies reach a ByteSink in pieces of at most 64 KiB, in order: no call per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/s3_answer.h"
#include "remote/s3_client.h"
#include "sys/error.h"

namespace velkaro {

// A large object written in pieces: `write` takes the bytes in order (any piece size), `finish`
// makes the object and gives its ETag. An object that fits in one part goes as one request at
// finish; a larger one as a multipart upload, parts sent while later pieces are still written.
// Destroyed before `finish` succeeded, the writer aborts its upload, so that the store keeps no
// parts of an object that was never made (even while a stop request is pending).
class ObjectWriter {
public:
    ObjectWriter() = default;
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;
    ObjectWriter(ObjectWriter&&) = delete;
    ObjectWriter& operator=(ObjectWriter&&) = delete;
    virtual ~ObjectWriter() = default;

    virtual Result<void> write(std::string_view piece) = 0;
    virtual Result<std::string> finish() = 0;
};

// How a writer cuts its object: parts of `partBytes` (every one but the last; the store wants at
// least 5 MiB), `jobs` of them in flight at once.
struct WriterOptions {
    PutOptions put;
    std::size_t partBytes = std::size_t{16} << 20;
    int jobs = 4;
};

class ObjectStore {
public:
    ObjectStore() = default;
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;
    ObjectStore(ObjectStore&&) = delete;
    ObjectStore& operator=(ObjectStore&&) = delete;
    virtual ~ObjectStore() = default;

    // "s3://bucket/key" (or "s3://bucket"): how errors and reports name an object.
    [[nodiscard]] virtual std::string displayName(std::string_view key) const = 0;

    // Every object whose key starts with `prefix`, in key order, within `limits`.
    virtual Result<std::vector<ObjectInfo>> list(const std::string& prefix, ListingLimits limits = {}) = 0;

    // The first `maxPages` pages of 1000 keys under `prefix`; `complete` says whether that was all.
    virtual Result<S3Client::ObjectSample> sample(const std::string& prefix, int maxPages) = 0;

    // The object streamed into `sink`; a sink's error stops the transfer and comes back.
    virtual Result<ObjectHead> get(const std::string& key, const ByteSink& sink) = 0;

    // The whole object in memory; refused past `maxBytes` ("... larger than N bytes").
    virtual Result<std::string> getSmall(const std::string& key,
                                         std::size_t maxBytes = kSmallObjectLimit) = 0;

    // One request: the new object's ETag, or nullopt when the store refused `options`' condition.
    virtual Result<std::optional<std::string>> put(const std::string& key, std::string_view bytes,
                                                   const PutOptions& options) = 0;

    // A writer for an object of any size (see ObjectWriter); nothing is sent before its first part.
    virtual Result<std::unique_ptr<ObjectWriter>> writer(const std::string& key,
                                                         const WriterOptions& options) = 0;

    // nullopt when there is no such object (or version).
    virtual Result<std::optional<ObjectHead>> head(const std::string& key,
                                                   const std::string& versionId = {}) = 0;

    // Deleting what is not there succeeds. With `versionId` that version goes for good; the store
    // refuses it while the version's retention lasts.
    virtual Result<void> remove(const std::string& key, const std::string& versionId = {}) = 0;

    // Every version and delete marker under `prefix`; objects of a bucket without versions are
    // listed once each, as version "null".
    virtual Result<std::vector<ObjectVersion>> versions(const std::string& prefix) = 0;

    virtual Result<bool> objectLockEnabled() = 0;
    virtual Result<void> putRetention(const std::string& key, const Retention& retention) = 0;

    // Unfinished multipart uploads under `prefix`, and the abort of one.
    virtual Result<std::vector<MultipartUpload>> uploads(const std::string& prefix) = 0;
    virtual Result<void> abortUpload(const std::string& key, const std::string& uploadId) = 0;

    // Every later request ends by `seconds` from now ("<request>: the deadline of N s passed").
    virtual void setDeadline(std::int64_t seconds) = 0;
};

}  // namespace velkaro
