/*
 * Checks how XML answers from an S3 store become values or errors, how request bodies are written,
 * and how the strings for signing are encoded. The parsers take a whole body and return either a
 * parsed page or value, or an error whose text is compared exactly. ObjectListing sits one step
 * later: it is fed parsed pages one by one and says whether to ask for another, within fixed
 * bounds. The last tests go the other way, from values to escaped XML and to the sorted,
 * percent-encoded query.
 */
#include <gtest/gtest.h>

#include <string>

#include "remote/s3_answer.h"
#include "remote/s3_client.h"

namespace velkaro {
namespace {

// 38 bytes long. One refused case expects an error at byte 77, an offset that counts this head, so
// changing the head moves that number.
constexpr const char* kHead = R"(<?xml version="1.0" encoding="UTF-8"?>)";

std::string doc(const std::string& body) {
    return kHead + body;
}

TEST(S3Answer, ErrorBodies) {
    // A body counts as a store error only if it is well formed and its <Error> holds a <Code>; an
    // empty or absent <Message> is accepted and gives "". Predefined entities and character
    // references are decoded: &#x263A; becomes the three UTF-8 bytes e2 98 ba. The code and
    // message columns are not compared when isError is false.
    const struct {
        std::string xml;
        bool isError;
        const char* code;
        const char* message;
    } cases[] = {
        {doc("<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message>"
             "<BucketName>b</BucketName></Error>"),
         true, "NoSuchBucket", "The specified bucket does not exist"},
        {doc("<Error><Code>XAmzContentSHA256Mismatch</Code><Message></Message></Error>"), true,
         "XAmzContentSHA256Mismatch", ""},
        {doc("<Error><Code>A&amp;B</Code><Message>&lt;x&gt; &#x263A;</Message></Error>"), true, "A&B",
         "<x> \xe2\x98\xba"},
        {doc("<Error><Message>no code</Message></Error>"), false, "", ""},
        {doc("<ListBucketResult/>"), false, "", ""},
        {"<Error><Code>Cut", false, "", ""},
        {"", false, "", ""},
        {"not xml at all", false, "", ""},
        // A request signed for another region: the store names its own.
        {doc("<Error><Code>AuthorizationHeaderMalformed</Code><Message>the region 'eu-west-1' is wrong; "
             "expecting 'us-east-1'</Message><Region>us-east-1</Region></Error>"),
         true, "AuthorizationHeaderMalformed", "the region 'eu-west-1' is wrong; expecting 'us-east-1'"},
        // A declared entity is never expanded: its reference stays as written.
        {doc("<!DOCTYPE x [<!ENTITY e \"boom\">]><Error><Code>&e;</Code></Error>"), true, "&e;", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        const auto e = parseStoreError(c.xml);
        // ASSERT ends the whole test on a mismatch, which keeps the dereferences below from
        // touching an empty optional.
        ASSERT_EQ(e.has_value(), c.isError);
        if (!e) continue;
        EXPECT_EQ(e->code, c.code);
        EXPECT_EQ(e->message, c.message);
    }
}

TEST(S3Answer, ErrorRegion) {
    EXPECT_EQ(parseStoreError(doc("<Error><Code>PermanentRedirect</Code><Region>eu-west-1</Region></Error>"))
                  ->region,
              "eu-west-1");
    // An error without a <Region> is still an error; its region is simply empty, so a caller must
    // test for that before using it.
    EXPECT_EQ(parseStoreError(doc("<Error><Code>NoSuchBucket</Code></Error>"))->region, "");
}

// A page of `n` objects named k<first>..; truncated with `token` unless it is empty.
ObjectListPage page(int first, int n, const std::string& token) {
    // page(2, 2, "t2") holds k2 and k3 and announces more, while page(0, 0, "a") holds nothing and
    // still announces more. The names run on from page to page only because the callers choose
    // `first` to match.
    ObjectListPage p;
    for (int i = first; i < first + n; ++i)
        p.objects.push_back({"k" + std::to_string(i), 1, "", ""});
    // Derived from the token, so a page built here can't be truncated without one; that
    // combination is refused earlier, by the parser, and is tested in RefusedAnswers.
    p.truncated = !token.empty();
    p.nextContinuationToken = token;
    return p;
}

TEST(ObjectListing, FollowsPagesWithinItsBounds) {
    // Small bounds, so that each can be hit exactly. Three pages with 2 + 2 + 1 = 5 objects still
    // pass, while 4 + 2 = 6 objects and a 9-byte token fail. In the a, b, a case the token before
    // the last is the one that matches, so remembering just the previous token would not be
    // enough.
    const ListingLimits limits{.maxPages = 3, .maxObjects = 5, .maxTokenBytes = 8};
    const struct {
        const char* what;
        std::vector<ObjectListPage> pages;
        const char* error;  // "" : the listing completes with every object
    } cases[] = {
        {"one page", {page(0, 2, "")}, ""},
        {"three pages, the last complete", {page(0, 2, "t1"), page(2, 2, "t2"), page(4, 1, "")}, ""},
        {"a token seen two pages before",
         {page(0, 0, "a"), page(0, 0, "b"), page(0, 0, "a")},
         "the store repeats the continuation token of an earlier page"},
        {"the same token again",
         {page(0, 1, "a"), page(1, 1, "a")},
         "the store repeats the continuation token of an earlier page"},
        {"pages of nothing without end",
         {page(0, 0, "a"), page(0, 0, "b"), page(0, 0, "c"), page(0, 0, "d")},
         "the listing runs past 3 pages"},
        {"more objects than the bound",
         {page(0, 4, "t"), page(4, 2, "")},
         "the listing holds more than 5 objects"},
        {"a token too long to send back",
         {page(0, 1, "123456789")},
         "the store sends a continuation token longer than 8 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new listing per case, because it gathers the objects and remembers the tokens of the
        // pages it was given.
        ObjectListing listing(limits);
        std::string error;
        bool complete = false;
        for (const ObjectListPage& p : c.pages) {
            // add() has three outcomes: an error ends the listing, true asks for the next page,
            // and false says that this page was the last.
            auto next = listing.add(p);
            if (!next) {
                error = next.error().text;
                break;
            }
            if (!*next) {
                complete = true;
                break;
            }
        }
        EXPECT_EQ(error, c.error);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(complete);
            // Summing over every page is right only because a completed case has used up its whole
            // list; for the three-page case the sum is 5.
            std::size_t total = 0;
            for (const ObjectListPage& p : c.pages)
                total += p.objects.size();
            EXPECT_EQ(listing.objects().size(), total);
        }
    }
}

TEST(S3Answer, ObjectListPages) {
    // The first key and ETag use XML entities, the second ETag has plain quotes, and the second
    // size is the largest signed 64-bit value. The document also has elements that the checks
    // below don't look at, such as <StorageClass>.
    const std::string xml = doc(
        R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><Prefix>p/</Prefix>)"
        R"(<KeyCount>2</KeyCount><MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>)"
        R"(<NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken>)"
        R"(<Contents><Key>p/a &amp; b.dump</Key><LastModified>2026-12-15T07:14:56.000Z</LastModified>)"
        R"(<ETag>&quot;d41d8cd98f00b204e9800998ecf8427e&quot;</ETag><Size>0</Size><StorageClass>STANDARD</StorageClass></Contents>)"
        R"(<Contents><Key>p/big</Key><LastModified>2026-12-15T07:15:00.000Z</LastModified>)"
        R"(<ETag>"abc-3"</ETag><Size>9223372036854775807</Size></Contents></ListBucketResult>)");
    const auto page = parseObjectListPage(xml);
    ASSERT_TRUE(page.has_value()) << page.error().text;
    ASSERT_EQ(page->objects.size(), 2U);
    EXPECT_EQ(page->objects[0].key, "p/a & b.dump");
    EXPECT_EQ(page->objects[0].size, 0);
    // The quotes are part of the ETag and stay in the value; only the &quot; entities around it
    // are decoded.
    EXPECT_EQ(page->objects[0].etag, "\"d41d8cd98f00b204e9800998ecf8427e\"");
    EXPECT_EQ(page->objects[0].lastModified, "2026-12-15T07:14:56.000Z");
    EXPECT_EQ(page->objects[1].size, INT64_MAX);
    EXPECT_TRUE(page->truncated);
    // The token is handed back as received, with its slash and equals sign. Encoding it for a URL
    // is the job of canonicalQuery(), tested further down.
    EXPECT_EQ(page->nextContinuationToken, "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=");

    // Keys are bytes: spaces alone and line ends come back as they were.
    const auto odd = parseObjectListPage(
        doc("<ListBucketResult><Contents><Key> </Key><Size>1</Size></Contents>"
            "<Contents><Key>a\r\nb&#13;</Key><Size>2</Size></Contents></ListBucketResult>"));
    ASSERT_TRUE(odd.has_value()) << odd.error().text;
    ASSERT_EQ(odd->objects.size(), 2U);
    EXPECT_EQ(odd->objects[0].key, " ");
    // XML line-end handling would normally turn \r\n into \n, and parsers often drop text made of
    // blanks alone. Either would yield a key that names a different object. The &#13; reference is
    // decoded to a plain \r as well.
    EXPECT_EQ(odd->objects[1].key, "a\r\nb\r");

    const auto last =
        parseObjectListPage(doc("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"));
    // A page without objects is a valid answer, not an error. The document before this one has no
    // <IsTruncated> and is accepted too, so just a present but unreadable value is refused.
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(last->objects.empty());
    EXPECT_FALSE(last->truncated);
}

TEST(S3Answer, RefusedAnswers) {
    // A size has to be a whole, non-negative number that fits 64 bits: 12x is refused instead of
    // being read as 12, and a missing <Size> fails as empty text. A truncated page needs its
    // token, since otherwise the next page could not be requested. In the cut document, 38 bytes
    // of head and 40 of body make 78, so byte 77 is the last one, counted from zero.
    const struct {
        std::string xml;
        const char* error;
    } cases[] = {
        {"", "invalid XML answer: No document element found at byte 0"},
        {doc("<ListBucketResult><Contents><Key>a</Key>"),
         "invalid XML answer: Start-end tags mismatch at byte 77"},
        {doc("<ListBucketResult><Contents><Key>a</Key><Size>-1</Size></Contents></ListBucketResult>"),
         "XML answer holds a bad <Size>: -1"},
        {doc("<ListBucketResult><Contents><Key>a</Key><Size>12x</Size></Contents></ListBucketResult>"),
         "XML answer holds a bad <Size>: 12x"},
        {doc("<ListBucketResult><Contents><Key>a</Key></Contents></ListBucketResult>"),
         "XML answer holds a bad <Size>: "},
        {doc("<ListBucketResult><Contents><Key>a</Key><Size>99999999999999999999</Size></Contents></"
             "ListBucketResult>"),
         "XML answer holds a bad <Size>: 99999999999999999999"},
        {doc("<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>"),
         "XML answer lists an object without a <Key>"},
        {doc("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"),
         "XML answer is truncated without a <NextContinuationToken>"},
        {doc("<ListBucketResult><IsTruncated>yes</IsTruncated></ListBucketResult>"),
         "XML answer holds a bad <IsTruncated>: yes"},
        {doc("<ListAllMyBucketsResult/>"),
         "unexpected XML answer: <ListAllMyBucketsResult> where <ListBucketResult> was expected"},
        {doc("<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message></Error>"),
         "InternalError: We encountered an internal error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        // The last case passes a store error to the page parser: its code and message become the
        // error text, in place of a complaint about an unexpected root element.
        const auto page = parseObjectListPage(c.xml);
        ASSERT_FALSE(page.has_value());
        EXPECT_EQ(page.error().text, c.error);
    }
}

TEST(S3Answer, MultipartAnswers) {
    const auto id = parseUploadId(
        doc("<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>2~abc</UploadId>"
            "</InitiateMultipartUploadResult>"));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, "2~abc");
    // A well-formed answer with the right root still fails if the id is missing, since later calls
    // for the upload need it.
    EXPECT_EQ(parseUploadId(doc("<InitiateMultipartUploadResult/>")).error().text,
              "XML answer holds no <UploadId>");

    // Going on with this listing takes two markers, because one key can have several unfinished
    // uploads and the key alone would not mark the place.
    const auto page = parseUploadListPage(doc(
        "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>b</NextKeyMarker>"
        "<NextUploadIdMarker>2~y</NextUploadIdMarker>"
        "<Upload><Key>a</Key><UploadId>2~x</UploadId><Initiated>2026-12-15T07:00:00.000Z</Initiated></Upload>"
        "<Upload><Key>b</Key><UploadId>2~y</UploadId><Initiated>2026-12-15T07:01:00.000Z</Initiated></Upload>"
        "</ListMultipartUploadsResult>"));
    ASSERT_TRUE(page.has_value()) << page.error().text;
    ASSERT_EQ(page->uploads.size(), 2U);
    EXPECT_EQ(page->uploads[1].key, "b");
    EXPECT_EQ(page->uploads[1].uploadId, "2~y");
    EXPECT_EQ(page->uploads[0].initiated, "2026-12-15T07:00:00.000Z");
    EXPECT_TRUE(page->truncated);
    EXPECT_EQ(page->nextKeyMarker, "b");
    EXPECT_EQ(page->nextUploadIdMarker, "2~y");
    // The upload has a key but no id. One message serves for either missing part.
    EXPECT_EQ(parseUploadListPage(doc("<ListMultipartUploadsResult><Upload><Key>a</Key></Upload>"
                                      "</ListMultipartUploadsResult>"))
                  .error()
                  .text,
              "XML answer lists an upload without a <Key> or <UploadId>");

    // A completion can fail after its 200 status line: the body says so.
    const auto done = parseCompletion(
        doc("<CompleteMultipartUploadResult><ETag>\"e-3\"</ETag></CompleteMultipartUploadResult>"));
    ASSERT_TRUE(done.has_value());
    // The ETag keeps its quotes here too, as in an object listing.
    EXPECT_EQ(*done, "\"e-3\"");
    const auto failed =
        parseCompletion(doc("<Error><Code>InternalError</Code><Message>try again</Message></Error>"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "InternalError: try again");
}

// Versions and delete markers interleave in one listing; retention must see both, in order.
TEST(S3Answer, VersionListPages) {
    const auto page = parseVersionListPage(
        doc("<ListVersionsResult><IsTruncated>true</IsTruncated><NextKeyMarker>b</NextKeyMarker>"
            "<NextVersionIdMarker>v3</NextVersionIdMarker>"
            "<Version><Key>a</Key><VersionId>v1</VersionId><Size>3</Size></Version>"
            "<DeleteMarker><Key>a</Key><VersionId>v2</VersionId></DeleteMarker>"
            "<Version><Key>b</Key><VersionId>null</VersionId></Version>"
            "<CommonPrefixes><Prefix>x/</Prefix></CommonPrefixes></ListVersionsResult>"));
    ASSERT_TRUE(page.has_value()) << page.error().text;
    // Two versions and one delete marker; <CommonPrefixes> is passed over. The version of b has no
    // <Size> and is still accepted, unlike an object in a plain listing.
    ASSERT_EQ(page->versions.size(), 3U);
    EXPECT_EQ(page->versions[0].versionId, "v1");
    EXPECT_FALSE(page->versions[0].deleteMarker);
    EXPECT_EQ(page->versions[1].key, "a");
    EXPECT_TRUE(page->versions[1].deleteMarker);
    // S3 uses the literal id "null" for objects stored without versioning, so it must survive as
    // text and not turn into an empty id.
    EXPECT_EQ(page->versions[2].versionId, "null");
    EXPECT_TRUE(page->truncated);
    EXPECT_EQ(page->nextKeyMarker, "b");
    EXPECT_EQ(page->nextVersionIdMarker, "v3");

    // The first body lacks a version id, the second says there is more without saying where to go
    // on. The XML head is added in the loop.
    const char* const refused[][2] = {
        {"<ListVersionsResult><Version><Key>a</Key></Version></ListVersionsResult>",
         "XML answer lists a version without a <Key> or <VersionId>"},
        {"<ListVersionsResult><IsTruncated>true</IsTruncated></ListVersionsResult>",
         "XML answer is truncated without a <NextKeyMarker>"},
    };
    for (const auto& [xml, text] : refused) {
        const auto got = parseVersionListPage(doc(xml));
        ASSERT_FALSE(got.has_value()) << xml;
        EXPECT_EQ(got.error().text, text);
    }
}

TEST(S3Answer, ObjectLockConfiguration) {
    // Anything but "Enabled" reads as off. A missing element is an answer too, so the parser
    // returns false and not an error.
    const struct {
        std::string xml;
        bool enabled;
    } cases[] = {
        {doc("<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled></"
             "ObjectLockConfiguration>"),
         true},
        {doc("<ObjectLockConfiguration><ObjectLockEnabled>Disabled</ObjectLockEnabled></"
             "ObjectLockConfiguration>"),
         false},
        {doc("<ObjectLockConfiguration/>"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        const auto enabled = parseObjectLockEnabled(c.xml);
        ASSERT_TRUE(enabled.has_value());
        EXPECT_EQ(*enabled, c.enabled);
    }
}

TEST(S3Answer, RequestBodiesAreEscaped) {
    const CompletedPart parts[] = {{1, "\"a&b\""}, {2, "<e>"}};
    // ETags go into the body as text, so quotes, ampersands and angle brackets have to be escaped
    // or the XML would break. The quotes belong to the ETag and are sent along.
    EXPECT_EQ(completionXml(parts),
              R"(<CompleteMultipartUpload xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
              "<Part><PartNumber>1</PartNumber><ETag>&quot;a&amp;b&quot;</ETag></Part>"
              "<Part><PartNumber>2</PartNumber><ETag>&lt;e&gt;</ETag></Part></CompleteMultipartUpload>");
    EXPECT_EQ(retentionXml("GOVERNANCE", "2027-01-01T00:00:00Z"),
              R"(<Retention xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Mode>GOVERNANCE</Mode>)"
              "<RetainUntilDate>2027-01-01T00:00:00Z</RetainUntilDate></Retention>");
    // us-east-1 is S3's default region and is not named as a location constraint, so the body
    // stays empty.
    EXPECT_EQ(createBucketXml("us-east-1"), "");
    EXPECT_EQ(createBucketXml("eu-west-1"),
              R"(<CreateBucketConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
              "<LocationConstraint>eu-west-1</LocationConstraint></CreateBucketConfiguration>");
}

TEST(S3Signing, UriEncodingAndCanonicalQuery) {
    // Signature Version 4 compares the encoded text byte for byte, so a space must be %20 and not
    // a plus sign, hex digits are upper case, and a multi-byte character is encoded one byte at a
    // time. keepSlash suits object paths; in a query value the slash becomes %2F.
    const struct {
        const char* text;
        bool keepSlash;
        const char* encoded;
    } cases[] = {
        {"AZaz09-_.~", false, "AZaz09-_.~"},
        {"a b+c=d&e", false, "a%20b%2Bc%3Dd%26e"},
        {"dir/sub dir/x", true, "dir/sub%20dir/x"},
        {"dir/x", false, "dir%2Fx"},
        {"\xc3\xa7%*!'()", true, "%C3%A7%25%2A%21%27%28%29"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(uriEncode(c.text, c.keepSlash), c.encoded);
    }
    // Parameters are sorted by name whatever order they come in, so partNumber moves ahead of
    // uploadId. In the next check, a parameter without a value keeps its equals sign.
    EXPECT_EQ(canonicalQuery({{"uploadId", "2~a+b"}, {"partNumber", "10"}}),
              "partNumber=10&uploadId=2~a%2Bb");
    EXPECT_EQ(canonicalQuery({{"uploads", ""}, {"prefix", "a b/"}}), "prefix=a%20b%2F&uploads=");
    EXPECT_EQ(canonicalQuery({{"max-keys", "7"}, {"list-type", "2"}, {"continuation-token", "x/y="}}),
              "continuation-token=x%2Fy%3D&list-type=2&max-keys=7");
    // The fraction is cut off, not rounded: 999999999 nanoseconds past second 56 still print as
    // 56.
    EXPECT_EQ(isoTime(Instant{1'797'318'896, 999'999'999}), "2026-12-15T07:14:56Z");
}

}  // namespace
}  // namespace velkaro
