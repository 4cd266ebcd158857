// An object store held in memory, for tests of the code above ObjectStore: it answers as the S3
// gateway does (the driver test suite runs the same cases against both). A bucket with object
// lock keeps versions; a version whose retention lasts past `now` cannot be deleted, and a lock
// cannot be shortened. Listings go by pages of 1000 within ListingLimits, as the client's do.
// `fault`, when set, is asked before every request ("PUT", "GET", "HEAD", "DELETE", "LIST",
// "PART", "COMPLETE", "ABORT", "RETENTION") and fails it with the error it gives.
// One thread at a time; a writer must not outlive its store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/object_store.h"
#include "sys/clock.h"
#include "sys/error.h"

namespace velkaro {

struct MemoryStoreOptions {
    std::string bucket = "memory";
    bool versioned = false;
    bool objectLock = false;  // implies versioned, as on the provider's stores
};

class MemoryStore final : public ObjectStore {
public:
    explicit MemoryStore(MemoryStoreOptions options = {});

    // The clock that locks and upload times are judged by.
    Instant now;
    std::function<std::optional<Error>(std::string_view request, const std::string& key)> fault;

    // Every request made, as "<REQUEST> <key>", for tests that count them.
    std::vector<std::string> requests;

    // An upload left unfinished, as a push that died leaves one.
    std::string startUpload(const std::string& key, const Instant& initiated);

    [[nodiscard]] std::string displayName(std::string_view key) const override;
    Result<std::vector<ObjectInfo>> list(const std::string& prefix, ListingLimits limits) override;
    Result<S3Client::ObjectSample> sample(const std::string& prefix, int maxPages) override;
    Result<ObjectHead> get(const std::string& key, const ByteSink& sink) override;
    Result<std::string> getSmall(const std::string& key, std::size_t maxBytes) override;
    Result<std::optional<std::string>> put(const std::string& key, std::string_view bytes,
                                           const PutOptions& options) override;
    Result<std::unique_ptr<ObjectWriter>> writer(const std::string& key,
                                                 const WriterOptions& options) override;
    Result<std::optional<ObjectHead>> head(const std::string& key, const std::string& versionId) override;
    Result<void> remove(const std::string& key, const std::string& versionId) override;
    Result<std::vector<ObjectVersion>> versions(const std::string& prefix) override;
    Result<bool> objectLockEnabled() override;
    Result<void> putRetention(const std::string& key, const Retention& retention) override;
    Result<std::vector<MultipartUpload>> uploads(const std::string& prefix) override;
    Result<void> abortUpload(const std::string& key, const std::string& uploadId) override;
    void setDeadline(std::int64_t /*seconds*/) override {}

    // What a writer does, in the store's own terms.
    Result<std::string> createUpload(const std::string& key);
    Result<void> uploadPart(const std::string& key, const std::string& uploadId, std::string bytes);
    Result<std::string> completeUpload(const std::string& key, const std::string& uploadId,
                                       const PutOptions& options);

private:
    struct Version {
        std::string id;  // "null" in a bucket without versions
        bool deleteMarker = false;
        std::string bytes;
        std::string etag;
        std::optional<Retention> retention;
    };
    struct Upload {
        std::string key;
        std::string id;
        Instant initiated;
        std::vector<std::string> parts;
    };

    Result<void> ask(std::string_view request, const std::string& key);
    Version* current(const std::string& key);
    Version* version(const std::string& key, const std::string& versionId);
    std::string store(const std::string& key, std::string bytes, const PutOptions& options);
    [[nodiscard]] ObjectHead headOf(const Version& v) const;
    Upload* upload(const std::string& key, const std::string& uploadId);

    MemoryStoreOptions options_;
    std::map<std::string, std::vector<Version>, std::less<>> objects_;  // each key's versions, oldest first
    std::vector<Upload> uploads_;
    std::uint64_t counter_ = 0;
};

}  // namespace velkaro
