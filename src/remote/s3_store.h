// The object store over S3Client: each operation is the client's request of that name. A writer
// uploads its parts on `jobs` threads of its own, each with its own client (an S3Client serves one
// thread), and holds at most jobs + 2 parts in memory. After a multipart upload completes, a lock
// asked for is set again in a request of its own (the gateway ignores retention headers on an
// upload's creation), before the writer's finish returns; a completion without an ETag gets the
// object's. The store's client serves the thread that uses the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/object_store.h"
#include "remote/s3_client.h"
#include "sys/error.h"

namespace velkaro {

class S3ObjectStore final : public ObjectStore {
public:
    explicit S3ObjectStore(S3Client client) : client_(std::move(client)) {}

    // A store of `target` with a client of its own. Error: "curl: cannot create a handle".
    static Result<std::unique_ptr<S3ObjectStore>> open(S3Target target);

    [[nodiscard]] S3Client& client() { return client_; }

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
    void setDeadline(std::int64_t seconds) override;

private:
    S3Client client_;
};

}  // namespace velkaro
