// A client for an S3-compatible object store over libcurl, each request signed with SigV4 by
// libcurl and carrying the SHA-256 of its body, so the store checks every byte it keeps.
//
// Threads: call initRemote() once at program start, before any thread starts. An S3Client owns
// one curl handle and its connection, and is used by one thread at a time; N threads uploading
// parts each open their own S3Client. Nothing else is shared, and no signal is raised. Once a
// termination signal is pending (sys/signals), every request ends within about a second with
// "... stopped by signal N", but an upload's abort, which a stopping command still owes the store.
//
// Errors are one line naming the request, then the store's answer or the transport's reason:
//   "PUT s3://bucket/prefix/x.json: 403 SignatureDoesNotMatch: The request signature ..."
//   "GET s3://bucket/x: connect to 127.0.0.1:1234: connection refused"
// No request is retried. No error text, URL or log line holds the secret key or session token.
// Keys in error texts have their control characters escaped (sys/text escapeControls).
//
// Bounds on what the store sends: an answer body is kept up to 16 MiB, a listing is followed up
// to ListingLimits (pages, objects, token size; a token seen before is refused), and with a
// deadline set every request ends by it, however slowly the store drips its answer.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/s3_answer.h"
#include "sys/clock.h"
#include "sys/error.h"

namespace velkaro {

// Sets libcurl up for the whole process (TLS included). Call once, after initCrypto() and
// before any thread starts. Error: "curl: cannot initialise: <reason>".
Result<void> initRemote();

// Where the bucket is and how to sign for it; config/remote_settings fills one from the
// environment. An empty endpoint means https://BUCKET.s3.REGION.amazonaws.com (virtual-hosted);
// with one, requests go path-style to ENDPOINT/BUCKET/KEY. HTTPS is always verified.
struct S3Target {
    std::string endpoint;
    std::string region = "us-east-1";
    std::string bucket;
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;
    std::string caBundle;
};

enum class RetentionMode : std::uint8_t { governance, compliance };

// Object lock retention: the object cannot be deleted or overwritten before `retainUntil`.
struct Retention {
    RetentionMode mode = RetentionMode::governance;
    Instant retainUntil;
};

struct PutOptions {
    bool contentMd5 = false;  // also send Content-MD5 (the provider wants it on locked buckets)
    std::optional<Retention> retention;
    bool ifNoneMatch = false;  // only if the key holds nothing (If-None-Match: *)
    std::string ifMatch;       // only if the key holds this ETag (If-Match; sent without its quotes)
};

struct ObjectHead {
    std::int64_t size = 0;  // of the object, or of the range asked for
    std::string etag;
    std::string lastModified;  // the HTTP date as the store sent it
    std::string versionId;     // "" when the bucket keeps no versions
    std::string lockMode;      // "GOVERNANCE" or "COMPLIANCE" when the object is under retention
    std::string lockUntil;     // the retain-until date as the store sent it, "" when none
};

// Bytes [first, last] of an object, both included; no `last` means to the end.
struct ByteRange {
    std::int64_t first = 0;
    std::optional<std::int64_t> last;
};

// Takes a body in pieces of at most 64 KiB, in order; an error stops the transfer and is
// returned, wrapped in the request's name.
using ByteSink = std::function<Result<void>(std::string_view piece)>;

// The largest body getObjectBytes takes by default.
constexpr std::size_t kSmallObjectLimit = std::size_t{1} << 20;

// A sink that appends every piece to `bytes`, refusing with "object larger than N bytes" once
// they would pass `maxBytes`: how a small object is read whole, from any store.
ByteSink collectInto(std::string& bytes, std::size_t maxBytes);

// A request as the client sends it, for what the named operations below do not cover.
// `query` is encoded and sorted here; `headers` are "Name: value" lines, and one named
// x-amz-content-sha256 replaces the hash of `body` that is otherwise sent.
struct S3Request {
    std::string method = "GET";
    std::string key;  // "" for the bucket itself
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::string> headers;
    std::string_view body;
    const ByteSink* sink = nullptr;  // a 2xx body goes here instead of into S3Answer::body
    std::string label;               // e.g. "(part 3)": added to the request's name in errors
    bool evenWhenStopping = false;   // not cut short by a pending termination signal
    bool sendAtOnce = false;         // a PUT's body without waiting for "100 Continue"
};

struct S3Answer {
    long status = 0;
    std::string body;  // kept up to a bound; the store's XML answers fit
};

class S3Client {
public:
    // A client with its own curl handle. Error: "curl: cannot create a handle".
    static Result<S3Client> open(S3Target target);

    S3Client(S3Client&&) noexcept = default;
    S3Client& operator=(S3Client&&) noexcept = default;
    S3Client(const S3Client&) = delete;
    S3Client& operator=(const S3Client&) = delete;
    ~S3Client() = default;

    [[nodiscard]] const S3Target& target() const { return target_; }

    // "s3://bucket/key" (or "s3://bucket"): how errors name an object.
    [[nodiscard]] std::string displayName(std::string_view key) const;

    // Small objects in one request (manifests).
    Result<void> putObject(const std::string& key, std::string_view bytes, const PutOptions& options = {});

    // The same, giving the new object's ETag, or nullopt when the store refused the PUT's
    // condition (412 PreconditionFailed).
    Result<std::optional<std::string>> putObjectIf(const std::string& key, std::string_view bytes,
                                                   const PutOptions& options);

    // Multipart upload: parts 1..10000, every part but the last at least 5 MiB. uploadPart
    // returns the part's ETag, which completeMultipartUpload wants back with its number; that
    // returns the object's ETag as the answer gives it ("" from stores that leave it out).
    Result<std::string> createMultipartUpload(const std::string& key, const PutOptions& options = {});
    Result<std::string> uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                   std::string_view bytes);
    Result<std::string> completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                                std::span<const CompletedPart> parts);
    Result<void> abortMultipartUpload(const std::string& key, const std::string& uploadId);

    // Every unfinished upload whose key starts with `prefix`, all pages, within ListingLimits.
    Result<std::vector<MultipartUpload>> listMultipartUploads(const std::string& prefix);

    // Every object whose key starts with `prefix`, all pages, in key order. `pageSize` (1..1000)
    // is how many the store returns per request. A listing past `limits` is refused whole
    // ("GET s3://b (list objects): the listing runs past 1000 pages").
    Result<std::vector<ObjectInfo>> listObjects(const std::string& prefix, int pageSize = 1000,
                                                ListingLimits limits = {});

    // The first `maxPages` pages of 1000 keys of the listing under `prefix`, for a look around
    // the bucket; `complete` says whether that was all of it.
    struct ObjectSample {
        std::vector<ObjectInfo> objects;
        bool complete = false;
    };
    Result<ObjectSample> sampleObjects(const std::string& prefix, int maxPages);

    // From now on every request ends by `seconds` from now, the time already spent counted: a
    // request that passes it fails with "<request>: the deadline of N s passed". A monitoring
    // command sets it once, before its first request.
    void setDeadline(std::int64_t seconds);

    // Every version and delete marker whose key starts with `prefix`, all pages; a bucket that
    // never kept versions lists each object once, as version "null".
    Result<std::vector<ObjectVersion>> listObjectVersions(const std::string& prefix);

    // Streams the object (or a range of it) into `sink` with bounded memory.
    Result<ObjectHead> getObject(const std::string& key, const ByteSink& sink,
                                 std::optional<ByteRange> range = std::nullopt);

    // The whole object in memory; refused with "... larger than N bytes" past `maxBytes`.
    Result<std::string> getObjectBytes(const std::string& key, std::size_t maxBytes = kSmallObjectLimit);

    // nullopt when there is no such object (or version).
    Result<std::optional<ObjectHead>> headObject(const std::string& key, const std::string& versionId = {});

    // Deleting a key that does not exist succeeds, as the store answers. With `versionId` that
    // version goes for good (a versioned bucket otherwise only adds a delete marker); the store
    // refuses it while the version's retention lasts.
    Result<void> deleteObject(const std::string& key, const std::string& versionId = {});

    // Succeeds when the bucket exists and the keys may use it; "HEAD s3://b: 404 NoSuchBucket: ...".
    Result<void> headBucket();
    Result<void> createBucket(bool objectLock = false);
    Result<void> deleteBucket();

    // Whether object lock is enabled on the bucket (false when it has no configuration).
    Result<bool> objectLockEnabled();
    Result<void> putObjectRetention(const std::string& key, const Retention& retention);

    // Sends one signed request. An Error only when no HTTP answer came (or the sink failed);
    // any status otherwise. `failure` turns an answer into the one-line error above.
    Result<S3Answer> send(const S3Request& request);
    [[nodiscard]] Error failure(const S3Request& request, const S3Answer& answer) const;

private:
    struct CurlFree {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };

    S3Client(S3Target target, CURL* handle) : target_(std::move(target)), curl_(handle) {}

    Result<S3Answer> sendOk(const S3Request& request);  // a non-2xx answer is an error
    [[nodiscard]] std::string requestName(const S3Request& request) const;
    template <class T>
    Result<T> named(const S3Request& request, Result<T> result) const;  // errors get the request's name
    [[nodiscard]] ObjectHead answerHead() const;                        // of the last answer
    [[nodiscard]] std::string scrub(std::string text) const;

    S3Target target_;
    std::unique_ptr<CURL, CurlFree> curl_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::int64_t deadlineSeconds_ = 0;
};

// RFC 3986 encoding as SigV4 wants it: all but A-Z a-z 0-9 - _ . ~ as %XX (upper case), and
// '/' kept when `keepSlash`.
std::string uriEncode(std::string_view text, bool keepSlash);

// "a=1&b=2": each name and value encoded, then sorted, every name with an '='.
std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> query);

// "2026-12-15T07:14:56Z": the date form of retention headers and bodies.
std::string isoTime(const Instant& t);

}  // namespace velkaro
