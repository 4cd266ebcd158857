// The store's XML: reading its answers into plain records, and writing the few request bodies.
// Readers take untrusted bytes: any input gives a record or one Error, never a crash, and no
// entity or DTD is expanded. Times stay as the store wrote them (ISO 8601 UTC), ETags with
// their quotes, since the store wants them back verbatim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/error.h"

namespace velkaro {

// The <Error> body of a refused request.
struct StoreError {
    std::string code;     // e.g. "NoSuchBucket"
    std::string message;  // may be empty
    std::string region;   // the <Region> a store names when the request was signed for another
};

struct ObjectInfo {
    std::string key;
    std::int64_t size = 0;
    std::string lastModified;
    std::string etag;
};

struct ObjectListPage {
    std::vector<ObjectInfo> objects;
    bool truncated = false;
    std::string nextContinuationToken;  // set whenever `truncated`
};

struct MultipartUpload {
    std::string key;
    std::string uploadId;
    std::string initiated;
};

struct UploadListPage {
    std::vector<MultipartUpload> uploads;
    bool truncated = false;
    std::string nextKeyMarker;  // set whenever `truncated`
    std::string nextUploadIdMarker;
};

// One entry of ListObjectVersions: a version of an object, or a delete marker.
struct ObjectVersion {
    std::string key;
    std::string versionId;  // "null" for what was written while the bucket kept no versions
    bool deleteMarker = false;
};

struct VersionListPage {
    std::vector<ObjectVersion> versions;
    bool truncated = false;
    std::string nextKeyMarker;  // set whenever `truncated`
    std::string nextVersionIdMarker;
};

struct CompletedPart {
    int partNumber = 0;
    std::string etag;
};

// The code and message of an <Error> document; nullopt for anything else.
std::optional<StoreError> parseStoreError(std::string_view xml);

// One page of ListObjectsV2. Errors: "invalid XML answer: <reason> at byte N",
// "unexpected XML answer: <Root> where <Expected> was expected", "... holds a bad <Size>", and a
// truncated page without a continuation token (which would list the same page forever).
Result<ObjectListPage> parseObjectListPage(std::string_view xml);

// How far a paged listing is followed: a store that keeps saying "truncated" (with new tokens or
// pages of nothing) is stopped there instead of being followed until memory runs out. The
// default bounds hold a daily backup's copies many times over.
struct ListingLimits {
    int maxPages = 1'000;
    std::size_t maxObjects = 100'000;
    std::size_t maxTokenBytes = 4'096;  // a token is sent back in the next request's URL
};

// The bounds of one paged listing, page by page: `page` takes how many entries a page holds,
// whether it is truncated and the token (or markers, joined) that asks for the next one, and
// says whether another page follows. Errors: "the store repeats the continuation token of an
// earlier page", "the listing holds more than N objects", "the listing runs past N pages",
// "the store sends a continuation token longer than N bytes".
class ListingBounds {
public:
    explicit ListingBounds(ListingLimits limits = {}) : limits_(limits) {}
    Result<bool> page(std::size_t entries, bool truncated, const std::string& token);

private:
    ListingLimits limits_;
    int pages_ = 0;
    std::size_t entries_ = 0;
    std::set<std::string, std::less<>> tokens_;
};

// The pages of one object listing in order, within ListingBounds: `add` takes a page and gives
// the token of the next one, or nullopt when the listing is complete.
class ObjectListing {
public:
    explicit ObjectListing(ListingLimits limits = {}) : bounds_(limits) {}
    Result<std::optional<std::string>> add(ObjectListPage page);
    [[nodiscard]] const std::vector<ObjectInfo>& objects() const { return objects_; }
    std::vector<ObjectInfo> take() && { return std::move(objects_); }

private:
    ListingBounds bounds_;
    std::vector<ObjectInfo> objects_;
};

// The UploadId of CreateMultipartUpload's answer.
Result<std::string> parseUploadId(std::string_view xml);

// One page of ListMultipartUploads.
Result<UploadListPage> parseUploadListPage(std::string_view xml);

// One page of ListObjectVersions, versions and delete markers in the order the store gave them.
Result<VersionListPage> parseVersionListPage(std::string_view xml);

// CompleteMultipartUpload answers 200 and may still have failed: its body is then an <Error>,
// which comes back as "<Code>: <Message>". Otherwise the ETag of the whole object.
Result<std::string> parseCompletion(std::string_view xml);

// True when the bucket's object lock configuration says Enabled.
Result<bool> parseObjectLockEnabled(std::string_view xml);

// Request bodies. Texts are escaped; parts are listed in the order given.
std::string completionXml(std::span<const CompletedPart> parts);
std::string retentionXml(std::string_view mode, std::string_view retainUntil);
std::string createBucketXml(std::string_view region);  // "" for us-east-1, which takes no body

}  // namespace velkaro
