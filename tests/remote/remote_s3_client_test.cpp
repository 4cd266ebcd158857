// The object store client against a real S3 store: the gateway that ctest's fixture "s3" starts
// (tests/support/s3gateway.sh), found through the file named by VELKARO_S3_ENV. Every test works
// in buckets of its own, so the tests may run in parallel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/object_store_suite.h"
#include "remote/s3_client.h"
#include "remote/s3_store.h"
#include "sys/sha256.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// Reads NAME=value lines into a map. The result is empty when the variable is not set or the file
// cannot be opened, and it is left to the caller to report that as a failure.
std::map<std::string, std::string> gatewaySettings() {
    std::map<std::string, std::string> settings;
    const char* path = std::getenv("VELKARO_S3_ENV");
    if (path == nullptr) return settings;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first '=', so a value may itself contain one, as a base64 secret can.
        // Lines without '=' are skipped, and a name that appears twice keeps its last value.
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return settings;
}

// A bucket name no other test (or earlier run against the same gateway) uses.
std::string freshBucket() {
    // The counter tells apart the buckets of one process, the process id those of tests running in
    // parallel, and the salt those of an earlier run that happened to have the same process id.
    // The outcome looks like "vt-4711-90210-0": lower-case letters, digits and hyphens, which S3
    // accepts in a bucket name.
    static std::atomic<int> counter{0};
    static const unsigned kSalt = std::random_device{}();
    return "vt-" + std::to_string(::getpid()) + "-" + std::to_string(kSalt % 100000) + "-" +
           std::to_string(counter++);
}

// The same seed gives the same bytes on every run, so a failure can be repeated. Tests give each
// part its own seed, so that parts put together in the wrong order would not compare equal.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(gen());
    return bytes;
}

// Opens a client for the target as it stands and, unlike bucketClient, creates no bucket. Tests
// use it for a wrong secret, a missing bucket or an endpoint where nobody answers.
S3Client openClient(const S3Target& target) {
    auto client = S3Client::open(target);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

class S3Store : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so without a gateway each test
    // reports the missing setting instead of a row of connection errors.
    void SetUp() override {
        const auto settings = gatewaySettings();
        ASSERT_TRUE(settings.contains("S3_ENDPOINT"))
            << "no S3 gateway: run through ctest (fixture s3), or set VELKARO_S3_ENV to the env file of "
               "tests/support/s3gateway.sh start DIR";
        // at() throws when a name is missing, so the settings file has to hold all four of these
        // entries, not just the endpoint checked above.
        target.endpoint = settings.at("S3_ENDPOINT");
        target.region = settings.at("S3_REGION");
        target.accessKeyId = settings.at("S3_ACCESS_KEY");
        target.secretAccessKey = settings.at("S3_SECRET_KEY");
        // This only picks the name. The bucket comes into being when the test calls bucketClient,
        // which lets MissingBucketIsNamed work with a name that does not exist.
        target.bucket = freshBucket();
    }

    // A client of a new, empty bucket (with object lock when asked).
    S3Client bucketClient(bool objectLock = false) {
        // Takes target as it is at the time of the call. A test that wants a second bucket must
        // put a fresh name into target.bucket first, or createBucket would be asked for the same
        // name again.
        auto client = S3Client::open(target);
        EXPECT_TRUE(client.has_value());
        auto made = client->createBucket(objectLock);
        EXPECT_TRUE(made.has_value()) << made.error().text;
        return std::move(*client);
    }

    // Belongs to the one test that is running, as GoogleTest builds a new fixture object for each.
    // Tests may change it, and they read target.bucket to build the error texts they expect.
    S3Target target;
};

TEST_F(S3Store, ObjectsRoundTripUnderKeysThatNeedEncoding) {
    S3Client s3 = bucketClient();
    ASSERT_TRUE(s3.headBucket().has_value());
    // Between them the keys hold characters that mean something in a URL path or query, multi-byte
    // UTF-8, a lone space, and a tab, CR and LF. An XML parser turns a bare CR LF into LF, so the
    // listing must carry such keys in an encoded form for them to come back byte for byte.
    const std::vector<std::string> keys = {
        "plain.json",
        "with space/a b.txt",
        "plus+equals=amp&ask?.bin",
        "unicode/a\xc3\xa7\xc3\xa3o-\xe6\x97\xa5.dump",
        "tilde~percent%25/(x)*!'",
        "deep/a/b/c/d",
        " ",
        " spaced\tand\r\nbroken ",
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        PutOptions options;
        // Keys at even positions go up with the MD5 option and the others without, so both forms
        // of the request are signed and accepted.
        options.contentMd5 = i % 2 == 0;
        const auto put = s3.putObject(keys[i], "content of " + keys[i], options);
        ASSERT_TRUE(put.has_value()) << put.error().text;
        // The answer has two layers: the outer one fails when the request does, while the inner
        // one is empty when the request worked but no object stands at the key. The check after
        // the deletions below relies on that difference.
        const auto head = s3.headObject(keys[i]);
        ASSERT_TRUE(head.has_value()) << head.error().text;
        ASSERT_TRUE(head->has_value());
        EXPECT_EQ((*head)->size, static_cast<std::int64_t>(("content of " + keys[i]).size()));
        const auto got = s3.getObjectBytes(keys[i]);
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_EQ(*got, "content of " + keys[i]);
    }

    const auto listed = s3.listObjects("");
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    std::vector<std::string> sorted = keys;
    // S3 lists keys in the byte order of their UTF-8 form. std::string compares its characters as
    // unsigned bytes, so this sort gives the same order, non-ASCII keys included.
    std::ranges::sort(sorted);
    ASSERT_EQ(listed->size(), sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ((*listed)[i].key, sorted[i]);
        EXPECT_EQ((*listed)[i].size, static_cast<std::int64_t>(("content of " + sorted[i]).size()));
        EXPECT_FALSE((*listed)[i].lastModified.empty());
        EXPECT_FALSE((*listed)[i].etag.empty());
    }
    // The prefix itself contains a space, so it has to be encoded in the query as well. One of the
    // eight keys starts with it.
    const auto below = s3.listObjects("with space/");
    ASSERT_TRUE(below.has_value()) << below.error().text;
    ASSERT_EQ(below->size(), 1U);
    EXPECT_EQ(below->front().key, "with space/a b.txt");

    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(s3.deleteObject(key).has_value());
        const auto head = s3.headObject(key);
        ASSERT_TRUE(head.has_value()) << head.error().text;
        EXPECT_FALSE(head->has_value());
    }
    const auto empty = s3.listObjects("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    // Deleting what is not there is no error, as the store answers.
    EXPECT_TRUE(s3.deleteObject("plain.json").has_value());
}

TEST_F(S3Store, GetStreamsInBoundedPiecesAndTakesRanges) {
    S3Client s3 = bucketClient();
    // 3 MiB and 17 bytes, 3,145,745 in all, is no multiple of 64 KiB, so the transfer cannot
    // consist of full 64 KiB pieces alone.
    const std::string bytes = randomBytes(3 * 1024 * 1024 + 17, 1);
    ASSERT_TRUE(s3.putObject("big.bin", bytes).has_value());

    std::string received;
    std::size_t largestPiece = 0;
    const ByteSink sink = [&](std::string_view piece) -> Result<void> {
        largestPiece = std::max(largestPiece, piece.size());
        received.append(piece);
        return {};
    };
    const auto head = s3.getObject("big.bin", sink);
    ASSERT_TRUE(head.has_value()) << head.error().text;
    EXPECT_EQ(head->size, static_cast<std::int64_t>(bytes.size()));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(received == bytes);
    EXPECT_LE(largestPiece, std::size_t{64} * 1024);

    // Both ends of a range are inclusive: {0, 9} is ten bytes and {1000, 1000} is one. Without an
    // end the range runs to the end of the object, so a start of 3,145,740 leaves the last five
    // bytes.
    const struct {
        ByteRange range;
        std::string expected;
    } ranges[] = {
        {{0, 9}, bytes.substr(0, 10)},
        {{1000, 1000}, bytes.substr(1000, 1)},
        {{static_cast<std::int64_t>(bytes.size()) - 5, std::nullopt}, bytes.substr(bytes.size() - 5)},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.range.first);
        // The sink appends and is shared by all the requests of this test, so what the previous
        // one delivered must go first.
        received.clear();
        const auto part = s3.getObject("big.bin", sink, r.range);
        ASSERT_TRUE(part.has_value()) << part.error().text;
        // For a range, size is the length of the part that was sent, not that of the whole object.
        EXPECT_EQ(part->size, static_cast<std::int64_t>(r.expected.size()));
        EXPECT_TRUE(received == r.expected);
    }
}

TEST_F(S3Store, SinkErrorStopsTheTransferAndTheClientGoesOn) {
    S3Client s3 = bucketClient();
    // With pieces of at most 64 KiB, as the test above checks, 1 MiB takes at least 16 of them. A
    // count of one piece further down therefore shows that the sink's error really cut the
    // transfer short.
    ASSERT_TRUE(s3.putObject("x.bin", randomBytes(std::size_t{1} << 20, 2)).has_value());
    int pieces = 0;
    const ByteSink refuse = [&](std::string_view) -> Result<void> {
        ++pieces;
        return fail("decrypt: bad tag");
    };
    const auto got = s3.getObject("x.bin", refuse);
    ASSERT_FALSE(got.has_value());
    // The sink's own reason comes through unchanged behind the name of the request, so a caller
    // sees both what was being fetched and why it stopped.
    EXPECT_EQ(got.error().text, "GET s3://" + target.bucket + "/x.bin: decrypt: bad tag");
    EXPECT_EQ(pieces, 1);

    // The object has 1,048,576 bytes and the limit is 1000: going past the limit is an error, not
    // a shortened result.
    const auto small = s3.getObjectBytes("x.bin", 1000);
    ASSERT_FALSE(small.has_value());
    EXPECT_EQ(small.error().text, "GET s3://" + target.bucket + "/x.bin: object larger than 1000 bytes");
    // After two transfers that were broken off, the same client must still be able to complete a
    // request.
    EXPECT_TRUE(s3.headBucket().has_value());
}

TEST_F(S3Store, MultipartUploadOfTwoFullPartsAndASmallLastOne) {
    S3Client s3 = bucketClient();
    // S3 demands at least 5 MiB, 5,242,880 bytes, for each part but the last. The two full parts
    // sit exactly on that limit and the 1234 bytes after them use the exception, which makes
    // 10,486,994 bytes in all.
    const std::size_t kPart = std::size_t{5} << 20;
    const std::vector<std::string> parts = {randomBytes(kPart, 3), randomBytes(kPart, 4),
                                            randomBytes(1234, 5)};
    const std::string key = "archives/cp 1.dump.age";
    const auto uploadId = s3.createMultipartUpload(key);
    ASSERT_TRUE(uploadId.has_value()) << uploadId.error().text;
    std::vector<CompletedPart> done;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Part numbers start at 1, not 0. Each goes into the list together with the ETag its
        // upload returned, in ascending order, as the completion request needs them.
        const int number = static_cast<int>(i) + 1;
        const auto etag = s3.uploadPart(key, *uploadId, number, parts[i]);
        ASSERT_TRUE(etag.has_value()) << etag.error().text;
        done.push_back({number, *etag});
    }
    // Not visible before completion.
    const auto before = s3.headObject(key);
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(before->has_value());

    const auto completed = s3.completeMultipartUpload(key, *uploadId, done);
    ASSERT_TRUE(completed.has_value()) << completed.error().text;

    const std::string whole = parts[0] + parts[1] + parts[2];
    const auto head = s3.headObject(key);
    ASSERT_TRUE(head.has_value() && head->has_value());
    EXPECT_EQ((*head)->size, static_cast<std::int64_t>(whole.size()));
    // S3 ends the ETag of a multipart object with a hyphen and the number of parts, inside the
    // quotes. Such an ETag is therefore not the MD5 of the content.
    EXPECT_TRUE((*head)->etag.ends_with("-3\"")) << (*head)->etag;
    std::string received;
    const auto got = s3.getObject(key, [&](std::string_view piece) -> Result<void> {
        received.append(piece);
        return {};
    });
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_TRUE(*sha256Of(received) == *sha256Of(whole));
    // Completion uses the upload up: it must no longer show among the unfinished ones.
    const auto uploads = s3.listMultipartUploads("");
    ASSERT_TRUE(uploads.has_value());
    EXPECT_TRUE(uploads->empty());
}

// Parts go up in parallel, each thread with a client of its own, as a pushing upload does.
TEST_F(S3Store, PartsUploadFromSeveralThreads) {
    S3Client s3 = bucketClient();
    const auto uploadId = s3.createMultipartUpload("parallel.bin");
    ASSERT_TRUE(uploadId.has_value()) << uploadId.error().text;
    constexpr int kThreads = 4;
    std::vector<std::string> parts;
    parts.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i)
        parts.push_back(randomBytes((std::size_t{5} << 20), 10 + i));
    // Each slot starts out as a failure, so a thread whose client could not be opened shows up
    // below as "not run". The vector has its full size before the threads start and each thread
    // writes only its own element, so no lock is needed.
    std::vector<Result<std::string>> etags(kThreads, fail("not run"));
    {
        // The block ends the lifetime of the threads: each jthread joins in its destructor, so the
        // ETags are complete before the code below reads them.
        std::vector<std::jthread> threads;
        threads.reserve(kThreads);
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop goes on changing it while the
            // threads run. The rest is captured by reference and outlives the threads, which are
            // joined at the end of the block.
            threads.emplace_back([&, i] {
                auto client = S3Client::open(target);
                if (client) etags[i] = client->uploadPart("parallel.bin", *uploadId, i + 1, parts[i]);
            });
        }
    }
    std::vector<CompletedPart> done;
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(etags[i].has_value()) << etags[i].error().text;
        done.push_back({i + 1, *etags[i]});
    }
    ASSERT_TRUE(s3.completeMultipartUpload("parallel.bin", *uploadId, done).has_value());
    // Four parts of 5 MiB make 20 MiB, so a limit of 32 MiB leaves room for the whole object.
    const auto got = s3.getObjectBytes("parallel.bin", std::size_t{32} << 20);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_TRUE(*got == parts[0] + parts[1] + parts[2] + parts[3]);
}

TEST_F(S3Store, CompletionWithAWrongPartIsRefused) {
    S3Client s3 = bucketClient();
    const auto uploadId = s3.createMultipartUpload("k");
    ASSERT_TRUE(uploadId.has_value()) << uploadId.error().text;
    // A part this short is allowed because it is the last one, so its size cannot be what the
    // completion is refused for.
    const auto etag = s3.uploadPart("k", *uploadId, 1, "last and only part");
    ASSERT_TRUE(etag.has_value()) << etag.error().text;
    // Has the form of a real ETag, quotes included, but is not the one the store gave for part 1.
    // The refusal thus comes from comparing the two, not from a malformed request.
    const CompletedPart wrong[] = {{1, "\"0123456789abcdef0123456789abcdef\""}};
    const auto completed = s3.completeMultipartUpload("k", *uploadId, wrong);
    ASSERT_FALSE(completed.has_value());
    // Only the start of the text is compared, since what follows the error code is the store's own
    // wording.
    EXPECT_TRUE(completed.error().text.starts_with("POST s3://" + target.bucket +
                                                   "/k (complete upload): 400 InvalidPart"))
        << completed.error().text;
}

TEST_F(S3Store, UnfinishedUploadsAreListedAndAborted) {
    S3Client s3 = bucketClient();
    const auto first = s3.createMultipartUpload("up/a");
    const auto second = s3.createMultipartUpload("up/b c");
    const auto other = s3.createMultipartUpload("other/x");
    ASSERT_TRUE(first && second && other);
    // One upload now has a part and the other two have none. Both kinds count as unfinished and
    // must be listed.
    ASSERT_TRUE(s3.uploadPart("up/a", *first, 1, "bytes").has_value());

    auto listed = s3.listMultipartUploads("up/");
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    // The prefix leaves out "other/x". The two that remain come in key order, each with the id
    // that was returned when it was created.
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[0].key, "up/a");
    EXPECT_EQ((*listed)[0].uploadId, *first);
    EXPECT_EQ((*listed)[1].key, "up/b c");
    EXPECT_EQ((*listed)[1].uploadId, *second);
    EXPECT_FALSE((*listed)[0].initiated.empty());

    ASSERT_TRUE(s3.abortMultipartUpload("up/a", *first).has_value());
    listed = s3.listMultipartUploads("");
    ASSERT_TRUE(listed.has_value());
    // With the empty prefix and "up/a" aborted, "up/b c" and "other/x" are left.
    EXPECT_EQ(listed->size(), 2U);
    // An aborted id is dead for good: a part that arrives late is refused instead of bringing the
    // upload back.
    const auto late = s3.uploadPart("up/a", *first, 2, "more");
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(
        late.error().text.starts_with("PUT s3://" + target.bucket + "/up/a (part 2): 404 NoSuchUpload"))
        << late.error().text;
}

TEST_F(S3Store, ListingFollowsEveryPage) {
    S3Client s3 = bucketClient();
    std::vector<std::string> keys;
    keys.reserve(23);
    // The four-digit numbers make the order of creation the sorted order too, so keys can be
    // compared with the listing as it is. Every third key ends in " +", which needs encoding; with
    // pages of 7 the first page ends on such a key, "p/1006 +".
    for (int i = 0; i < 23; ++i)
        keys.push_back("p/" + std::to_string(1000 + i) + (i % 3 == 0 ? " +" : ""));
    for (const std::string& key : keys)
        ASSERT_TRUE(s3.putObject(key, key).has_value());
    ASSERT_TRUE(s3.putObject("q/outside", "x").has_value());
    // 23 keys take 23 pages of one, four pages of 7 (7, 7, 7 and 2), exactly one full page of 23,
    // or part of a page of 1000. The full page is the case where a further page could wrongly be
    // expected.
    for (const int pageSize : {1, 7, 23, 1000}) {
        SCOPED_TRACE(pageSize);
        const auto listed = s3.listObjects("p/", pageSize);
        ASSERT_TRUE(listed.has_value()) << listed.error().text;
        ASSERT_EQ(listed->size(), keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ((*listed)[i].key, keys[i]);
    }
}

TEST_F(S3Store, WrongSecretGivesTheStoresCodeWithoutTheSecret) {
    (void)bucketClient();
    // The slash and the plus sign would change if the secret were URL-encoded on its way into a
    // message. The search below looks for the plain form.
    const std::string secret = "not-the-right-secret/xyz+123";
    const std::string token = "session-token-that-must-not-show";
    for (const bool withToken : {false, true}) {
        SCOPED_TRACE(withToken);
        S3Target wrong = target;
        wrong.secretAccessKey = secret;
        if (withToken) wrong.sessionToken = token;
        S3Client s3 = openClient(wrong);
        const auto put = s3.putObject("prefix/x.json", "{}");
        ASSERT_FALSE(put.has_value());
        const std::string& text = put.error().text;
        EXPECT_TRUE(text.starts_with("PUT s3://" + target.bucket + "/prefix/x.json: 403 ")) << text;
        // The exact code is checked only without a token. With one, the store may object to the
        // token before it looks at the signature, so there the 403 is all that is required.
        if (!withToken) {
            EXPECT_NE(text.find("SignatureDoesNotMatch"), std::string::npos) << text;
        }
        // The store answers with an XML body that can span lines, yet the error has to stay on a
        // single line.
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(text.find(secret), std::string::npos);
        EXPECT_EQ(text.find(target.secretAccessKey), std::string::npos);
        EXPECT_EQ(text.find(token), std::string::npos);
    }
}

TEST_F(S3Store, MissingBucketIsNamed) {
    S3Client s3 = openClient(target);  // the bucket was never made
    const std::string name = "s3://" + target.bucket;
    const auto head = s3.headBucket();
    ASSERT_FALSE(head.has_value());
    // An answer to HEAD has no body, so the store cannot send an error document to quote. The
    // whole text is therefore fixed and compared in full, while the two requests below are
    // compared up to the code.
    EXPECT_EQ(head.error().text, "HEAD " + name + ": 404 NoSuchBucket: the bucket does not exist");
    const auto put = s3.putObject("a", "b");
    ASSERT_FALSE(put.has_value());
    EXPECT_TRUE(put.error().text.starts_with("PUT " + name + "/a: 404 NoSuchBucket")) << put.error().text;
    const auto listed = s3.listObjects("");
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().text.starts_with("GET " + name + " (list objects): 404 NoSuchBucket"))
        << listed.error().text;
}

// The store checks x-amz-content-sha256 against the bytes, so a part damaged on the way is refused.
TEST_F(S3Store, TheStoreChecksThePayloadHash) {
    S3Client s3 = bucketClient();
    const auto uploadId = s3.createMultipartUpload("k");
    ASSERT_TRUE(uploadId.has_value());
    const std::string sent = "the bytes that travel";
    const std::string hashed = "the bytes that were hashed";
    for (const bool multipart : {false, true}) {
        SCOPED_TRACE(multipart);
        // Built by hand and passed to send, so that the hash in the header can belong to other
        // bytes than the body. The loop tries this once as a plain object and once as part 1 of an
        // upload.
        S3Request request;
        request.method = "PUT";
        request.key = "k";
        if (multipart) request.query = {{"partNumber", "1"}, {"uploadId", *uploadId}};
        request.headers = {"x-amz-content-sha256: " + lowerHex(*sha256Of(hashed))};
        request.body = sent;
        const auto answer = s3.send(request);
        // send succeeds whenever the store answers at all, even with a 400. The refusal is in the
        // status, and failure turns such an answer into the error text.
        ASSERT_TRUE(answer.has_value()) << answer.error().text;
        EXPECT_EQ(answer->status, 400);
        EXPECT_NE(s3.failure(request, *answer).text.find("XAmzContentSHA256Mismatch"), std::string::npos)
            << s3.failure(request, *answer).text;
    }
    // Neither attempt may leave an object behind: the plain one was refused and the upload was not
    // completed.
    const auto head = s3.headObject("k");
    ASSERT_TRUE(head.has_value());
    EXPECT_FALSE(head->has_value());
}

TEST_F(S3Store, ConnectionRefusedGivesTheTransportsReason) {
    // A port that was free a moment ago and that nobody listens on.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays 0, which lets the kernel choose a free one on bind. getsockname then reads
    // the choice back, in network byte order. As listen is not called and the socket is closed, a
    // connection to that port is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), size), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    const int port = ntohs(addr.sin_port);
    ::close(fd);

    S3Target nowhere = target;
    nowhere.endpoint = "http://127.0.0.1:" + std::to_string(port);
    S3Client s3 = openClient(nowhere);
    const auto got = s3.getObjectBytes("x");
    ASSERT_FALSE(got.has_value());
    const std::string& text = got.error().text;
    EXPECT_EQ(text, "GET s3://" + target.bucket + "/x: connect to 127.0.0.1:" + std::to_string(port) +
                        ": connection refused");
}

// What push's manifest write leans on: If-None-Match refuses a key that holds something, and
// If-Match takes the ETag exactly as HEAD gave it (quotes and all), refusing any other.
TEST_F(S3Store, ConditionalPutsGiveTheETagOrRefuse) {
    S3Client s3 = bucketClient();
    PutOptions absent;
    absent.ifNoneMatch = true;
    // Here too the answer has two layers: an outer error means that the request failed, while an
    // empty inner value means that the condition did not hold. The second write below is thus a
    // success without an ETag.
    const auto first = s3.putObjectIf("m.json", "one", absent);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    ASSERT_TRUE(first->has_value());
    const auto second = s3.putObjectIf("m.json", "two", absent);
    ASSERT_TRUE(second.has_value()) << second.error().text;
    EXPECT_FALSE(second->has_value());

    const auto head = s3.headObject("m.json");
    ASSERT_TRUE(head.has_value() && head->has_value());
    // The ETag returned by the write and the one from HEAD must be identical, so a writer can use
    // its own answer for the next If-Match without asking again.
    EXPECT_EQ((*head)->etag, **first);
    PutOptions stale;
    // Well-formed but belonging to no version of this object, as if someone else had replaced it
    // since it was last read.
    stale.ifMatch = "\"0123456789abcdef0123456789abcdef\"";
    const auto refused = s3.putObjectIf("m.json", "three", stale);
    ASSERT_TRUE(refused.has_value()) << refused.error().text;
    EXPECT_FALSE(refused->has_value());
    PutOptions current;
    current.ifMatch = (*head)->etag;
    const auto replaced = s3.putObjectIf("m.json", "four", current);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text;
    EXPECT_TRUE(replaced->has_value());
    const auto got = s3.getObjectBytes("m.json");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "four");
}

// Every version and delete marker of a versioned bucket, each of which can be deleted for good.
TEST_F(S3Store, VersionsAndDeleteMarkersAreListedAndDeleted) {
    S3Client s3 = bucketClient(true);  // object lock: always versioned
    PutOptions md5;
    md5.contentMd5 = true;
    for (const char* body : {"1", "2"})
        ASSERT_TRUE(s3.putObject("p/a", body, md5).has_value());
    ASSERT_TRUE(s3.deleteObject("p/a").has_value());  // a delete marker on top
    ASSERT_TRUE(s3.putObject("q/b", "x", md5).has_value());
    const auto listed = s3.listObjectVersions("p/");
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    // Two versions from the two writes and the delete marker make three entries. "q/b" lies
    // outside the prefix.
    ASSERT_EQ(listed->size(), 3U);
    EXPECT_EQ(std::ranges::count(*listed, true, &ObjectVersion::deleteMarker), 1);
    for (const ObjectVersion& v : *listed) {
        EXPECT_EQ(v.key, "p/a");
        // Naming the version removes exactly that entry, and the marker has an id of its own and
        // goes the same way. The loop runs over a list fetched beforehand, so the deletions do not
        // disturb it.
        const auto gone = s3.deleteObject(v.key, v.versionId);
        ASSERT_TRUE(gone.has_value()) << gone.error().text;
    }
    const auto after = s3.listObjectVersions("");
    ASSERT_TRUE(after.has_value()) << after.error().text;
    // Deleting by version must not put a new marker on top. If it did, "p/a" would still be listed
    // here.
    ASSERT_EQ(after->size(), 1U);
    EXPECT_EQ((*after)[0].key, "q/b");
}

TEST_F(S3Store, ObjectLockIsReportedAndRetentionSet) {
    S3Client plain = bucketClient();
    const auto off = plain.objectLockEnabled();
    ASSERT_TRUE(off.has_value()) << off.error().text;
    EXPECT_FALSE(*off);

    // The second bucket needs a name of its own, because the first exists already and was made
    // without object lock.
    target.bucket = freshBucket();
    S3Client locked = bucketClient(true);
    const auto on = locked.objectLockEnabled();
    ASSERT_TRUE(on.has_value()) << on.error().text;
    EXPECT_TRUE(*on);

    const Instant until{wallClockNow().seconds + 3600, 0};
    PutOptions options;
    options.retention = Retention{RetentionMode::governance, until};
    const auto put = locked.putObject("m.json", "{}", options);
    ASSERT_TRUE(put.has_value()) << put.error().text;
    // For a multipart object the retention goes with the request that creates the upload, not with
    // the parts or the completion.
    const auto upload = locked.createMultipartUpload("a.dump", options);
    ASSERT_TRUE(upload.has_value()) << upload.error().text;
    const auto part = locked.uploadPart("a.dump", *upload, 1, "part");
    ASSERT_TRUE(part.has_value()) << part.error().text;
    const CompletedPart parts[] = {{1, *part}};
    ASSERT_TRUE(locked.completeMultipartUpload("a.dump", *upload, parts).has_value());

    // Moves the date of "a.dump" 60 seconds further out. Its expected date now differs from that
    // of "m.json", so the loop below can tell the new date from the one given at upload.
    ASSERT_TRUE(
        locked.putObjectRetention("a.dump", Retention{RetentionMode::governance, {until.seconds + 60, 0}})
            .has_value());
    for (const auto& [key, expected] :
         {std::pair{"m.json", until}, std::pair{"a.dump", Instant{until.seconds + 60, 0}}}) {
        SCOPED_TRACE(key);
        S3Request request;
        request.key = key;
        request.query = {{"retention", ""}};
        const auto answer = locked.send(request);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200) << answer->body;
        EXPECT_NE(answer->body.find("GOVERNANCE"), std::string::npos) << answer->body;
        // The first 19 characters reach to the seconds, as in 2030-01-02T03:04:05. Leaving the
        // rest out allows the store to write fractions or the zone in its own way.
        EXPECT_NE(answer->body.find(isoTime(expected).substr(0, 19)), std::string::npos) << answer->body;
    }
}

// Retention in the store deletes a version by its id (a plain DELETE on a versioned bucket only
// adds a delete marker); these are the store's rules that retention relies on.
TEST_F(S3Store, LockedVersionsResistDeletionUntilTheirDate) {
    S3Client s3 = bucketClient(true);
    // Taken once, so that the date sent and the date expected in the answer come from the same
    // second.
    const Instant now = wallClockNow();
    struct Case {
        const char* key;
        RetentionMode mode;
        bool bypassDeletes;  // with x-amz-bypass-governance-retention
    };
    // Governance gives way to a delete that carries the bypass header. Compliance holds even then,
    // whoever asks.
    const Case cases[] = {{"governance.age", RetentionMode::governance, true},
                          {"compliance.age", RetentionMode::compliance, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        PutOptions options;
        options.retention = Retention{c.mode, {now.seconds + 3600, 0}};
        ASSERT_TRUE(s3.putObject(c.key, "locked", options).has_value());
        const auto head = s3.headObject(c.key);
        ASSERT_TRUE(head.has_value() && head->has_value());
        const ObjectHead& h = **head;
        EXPECT_FALSE(h.versionId.empty());
        EXPECT_EQ(h.lockMode, c.mode == RetentionMode::governance ? "GOVERNANCE" : "COMPLIANCE");
        EXPECT_EQ(h.lockUntil.substr(0, 19), isoTime({now.seconds + 3600, 0}).substr(0, 19));

        // Without the header both modes must refuse. The version id matters: a delete without it
        // would succeed by adding a marker on top of the locked version.
        const auto refused = s3.deleteObject(c.key, h.versionId);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().text.find("403"), std::string::npos) << refused.error().text;

        S3Request bypass;
        bypass.method = "DELETE";
        bypass.key = c.key;
        bypass.query = {{"versionId", h.versionId}};
        bypass.headers = {"x-amz-bypass-governance-retention: true"};
        const auto answer = s3.send(bypass);
        ASSERT_TRUE(answer.has_value());
        // Compares two truth values, so it fails both when the governance version survives the
        // bypass and when the compliance version does not.
        EXPECT_EQ(answer->status == 204, c.bypassDeletes) << answer->status << " " << answer->body;
        const auto after = s3.headObject(c.key);
        ASSERT_TRUE(after.has_value());
        // Each key has a single version, so once that is deleted HEAD finds nothing.
        EXPECT_EQ(after->has_value(), !c.bypassDeletes);
    }

    // A lock of a few seconds: refused while it lasts, the version gone for good once it passed.
    PutOptions brief;
    // The date lies 3 seconds ahead, so the refused delete below has to reach the store within
    // that time. The sleep of 5 seconds then carries the test past the date with some margin.
    brief.retention = Retention{RetentionMode::compliance, {wallClockNow().seconds + 3, 0}};
    ASSERT_TRUE(s3.putObject("brief.age", "soon free", brief).has_value());
    const auto head = s3.headObject("brief.age");
    ASSERT_TRUE(head.has_value() && head->has_value());
    EXPECT_FALSE(s3.deleteObject("brief.age", (*head)->versionId).has_value());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const auto gone = s3.deleteObject("brief.age", (*head)->versionId);
    ASSERT_TRUE(gone.has_value()) << gone.error().text;
    S3Request versions;
    // Asks for the versions and not the plain listing, because a delete marker would hide the
    // object from the latter while the version was still there.
    versions.query = {{"versions", ""}, {"prefix", "brief"}};
    const auto listed = s3.send(versions);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->body.find("brief.age"), std::string::npos) << listed->body;
}

// The driver test suite against the gateway, each case in buckets of its own.
struct GatewayDriver {
    // Makes a store on a new bucket for one case of the shared suite. It runs outside the S3Store
    // fixture and so reads the settings itself; without a gateway it records a failure and returns
    // null instead of letting at() throw.
    static std::unique_ptr<ObjectStore> open(bool objectLock) {
        const auto settings = gatewaySettings();
        EXPECT_TRUE(settings.contains("S3_ENDPOINT")) << "no S3 gateway: run through ctest (fixture s3)";
        if (!settings.contains("S3_ENDPOINT")) return nullptr;
        S3Target target;
        target.endpoint = settings.at("S3_ENDPOINT");
        target.region = settings.at("S3_REGION");
        target.accessKeyId = settings.at("S3_ACCESS_KEY");
        target.secretAccessKey = settings.at("S3_SECRET_KEY");
        target.bucket = freshBucket();
        auto client = S3Client::open(target);
        EXPECT_TRUE(client.has_value());
        auto made = client->createBucket(objectLock);
        EXPECT_TRUE(made.has_value()) << made.error().text;
        return std::make_unique<S3ObjectStore>(std::move(*client));
    }
};

}  // namespace

// Runs each case registered for ObjectStoreContract with GatewayDriver as its type, so the store
// on the gateway has to keep the same contract as any other driver given to that suite.
INSTANTIATE_TYPED_TEST_SUITE_P(Gateway, ObjectStoreContract, GatewayDriver);

}  // namespace velkaro
