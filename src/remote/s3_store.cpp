#include "remote/s3_store.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace velkaro {
namespace {

// Parts in flight: the writing thread hands full parts over, `jobs` threads upload them, each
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
    PartUploader(PartUploader&&) = delete;
    PartUploader& operator=(PartUploader&&) = delete;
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

class S3ObjectWriter final : public ObjectWriter {
public:
    S3ObjectWriter(S3Client& client, std::string key, WriterOptions options)
        : client_(client), key_(std::move(key)), options_(std::move(options)) {}
    S3ObjectWriter(const S3ObjectWriter&) = delete;
    S3ObjectWriter& operator=(const S3ObjectWriter&) = delete;
    S3ObjectWriter(S3ObjectWriter&&) = delete;
    S3ObjectWriter& operator=(S3ObjectWriter&&) = delete;
    ~S3ObjectWriter() override {
        uploader_.reset();  // the workers stop before the upload they send to goes
        if (uploadId_) (void)client_.abortMultipartUpload(key_, *uploadId_);
    }

    // Every part is exactly partBytes but the last, in a buffer reserved whole so that appending
    // never moves it.
    Result<void> write(std::string_view piece) override {
        const std::size_t partBytes = options_.partBytes;
        while (!piece.empty()) {
            if (part_.capacity() < partBytes) part_.reserve(partBytes);
            const std::size_t n = std::min(piece.size(), partBytes - part_.size());
            part_.append(piece.substr(0, n));
            piece.remove_prefix(n);
            if (part_.size() < partBytes) break;
            if (!uploadId_) {
                uploadId_ = VELKARO_TRY(client_.createMultipartUpload(key_, options_.put));
                uploader_ = std::make_unique<PartUploader>(client_.target(), key_, *uploadId_,
                                                           std::max(options_.jobs, 1));
            }
            VELKARO_TRY(uploader_->submit(std::move(part_)));
            part_ = uploader_->spare();  // after the wait: by then a worker has given one back
        }
        return {};
    }

    Result<std::string> finish() override {
        if (!uploadId_) {
            const std::optional<std::string> tag =
                VELKARO_TRY(client_.putObjectIf(key_, part_, options_.put));
            if (!tag) return fail(client_.displayName(key_) + ": the store refused the write's condition");
            return tag->empty() ? headEtag() : *tag;
        }
        if (!part_.empty()) VELKARO_TRY(uploader_->submit(std::exchange(part_, std::string())));
        const std::vector<CompletedPart> parts = VELKARO_TRY(uploader_->finish());
        const std::string etag = VELKARO_TRY(client_.completeMultipartUpload(key_, *uploadId_, parts));
        uploadId_.reset();  // complete: nothing left to abort
        if (options_.put.retention) VELKARO_TRY(client_.putObjectRetention(key_, *options_.put.retention));
        return etag.empty() ? headEtag() : etag;
    }

private:
    // Stores that leave the ETag out of an answer show it on the object.
    Result<std::string> headEtag() {
        const std::optional<ObjectHead> head = VELKARO_TRY(client_.headObject(key_));
        return head ? head->etag : std::string();
    }

    S3Client& client_;
    std::string key_;
    WriterOptions options_;
    std::string part_;
    std::optional<std::string> uploadId_;
    std::unique_ptr<PartUploader> uploader_;
};

}  // namespace

Result<std::unique_ptr<S3ObjectStore>> S3ObjectStore::open(S3Target target) {
    S3Client client = VELKARO_TRY(S3Client::open(std::move(target)));
    return std::make_unique<S3ObjectStore>(std::move(client));
}

std::string S3ObjectStore::displayName(std::string_view key) const {
    return client_.displayName(key);
}

Result<std::vector<ObjectInfo>> S3ObjectStore::list(const std::string& prefix, ListingLimits limits) {
    return client_.listObjects(prefix, 1000, limits);
}

Result<S3Client::ObjectSample> S3ObjectStore::sample(const std::string& prefix, int maxPages) {
    return client_.sampleObjects(prefix, maxPages);
}

Result<ObjectHead> S3ObjectStore::get(const std::string& key, const ByteSink& sink) {
    return client_.getObject(key, sink);
}

Result<std::string> S3ObjectStore::getSmall(const std::string& key, std::size_t maxBytes) {
    return client_.getObjectBytes(key, maxBytes);
}

Result<std::optional<std::string>> S3ObjectStore::put(const std::string& key, std::string_view bytes,
                                                      const PutOptions& options) {
    return client_.putObjectIf(key, bytes, options);
}

Result<std::unique_ptr<ObjectWriter>> S3ObjectStore::writer(const std::string& key,
                                                            const WriterOptions& options) {
    return std::make_unique<S3ObjectWriter>(client_, key, options);
}

Result<std::optional<ObjectHead>> S3ObjectStore::head(const std::string& key, const std::string& versionId) {
    return client_.headObject(key, versionId);
}

Result<void> S3ObjectStore::remove(const std::string& key, const std::string& versionId) {
    return client_.deleteObject(key, versionId);
}

Result<std::vector<ObjectVersion>> S3ObjectStore::versions(const std::string& prefix) {
    return client_.listObjectVersions(prefix);
}

Result<bool> S3ObjectStore::objectLockEnabled() {
    return client_.objectLockEnabled();
}

Result<void> S3ObjectStore::putRetention(const std::string& key, const Retention& retention) {
    return client_.putObjectRetention(key, retention);
}

Result<std::vector<MultipartUpload>> S3ObjectStore::uploads(const std::string& prefix) {
    return client_.listMultipartUploads(prefix);
}

Result<void> S3ObjectStore::abortUpload(const std::string& key, const std::string& uploadId) {
    return client_.abortMultipartUpload(key, uploadId);
}

void S3ObjectStore::setDeadline(std::int64_t seconds) {
    client_.setDeadline(seconds);
}

}  // namespace velkaro
