/*
 * Turns S3 XML answers into plain records, keeps a paged listing within its bounds, and builds
 * request bodies as strings. Apart from the error reader, the parsers go through loadRoot, which
 * checks the root element and turns an <Error> document into a failure carrying the store's own
 * code. They then copy texts out of a local pugixml document, so no record points into it. A page
 * parser's result goes to ObjectListing::add, which asks ListingBounds whether to go on and hands
 * back the token for the next request. The body writers share the escaping helpers and never touch
 * pugixml.
 */
#include "remote/s3_answer.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include <pugixml.hpp>

namespace velkaro {
namespace {

// Texts come back byte for byte: a key of spaces alone stays (pugixml drops whitespace-only text by
// default), and line ends are not rewritten. No DTD is read and no entity other than the five
// predefined ones and character references is expanded, whatever the options.
constexpr unsigned kParseOptions = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata_single;

// load_buffer copies the bytes, so `xml` need not outlive the call. Naming UTF-8 outright keeps
// pugixml from guessing the encoding from the first bytes.
pugi::xml_parse_result load(pugi::xml_document& doc, std::string_view xml) {
    return doc.load_buffer(xml.data(), xml.size(), kParseOptions, pugi::encoding_utf8);
}

// The caller owns `doc` because the returned node is only a handle into it: `doc` must stay alive
// as long as the node is used. Names are compared as written, since pugixml does not resolve
// namespaces: a default xmlns changes nothing, but a prefixed root would not match.
Result<pugi::xml_node> loadRoot(pugi::xml_document& doc, std::string_view xml, const char* expected) {
    const pugi::xml_parse_result parsed = load(doc, xml);
    if (!parsed)
        return fail(std::string("invalid XML answer: ") + parsed.description() + " at byte " +
                    std::to_string(parsed.offset));
    const pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != expected) {
        // The bytes are parsed a second time here, on the failure path only. A code "NoSuchKey"
        // with message "gone" fails as "NoSuchKey: gone"; an <Error> without a <Code> gives
        // nullopt and falls through to the "unexpected XML answer" text.
        if (const std::optional<StoreError> e = parseStoreError(xml)) {
            std::string text = e->code;
            if (!e->message.empty()) text += ": " + e->message;
            return fail(std::move(text));
        }
        return fail(std::string("unexpected XML answer: <") + root.name() + "> where <" + expected +
                    "> was expected");
    }
    return root;
}

// A missing child and an empty one both give "", because pugixml's null handles answer with empty
// text. Callers must therefore test required fields for emptiness themselves.
std::string text(const pugi::xml_node& node, const char* child) {
    return node.child(child).text().get();
}

// An absent flag counts as the last page. The match is exact, so "True" or "1" is an error rather
// than a silently shortened listing.
Result<bool> truncatedFlag(const pugi::xml_node& root) {
    const std::string_view flag = root.child("IsTruncated").text().get();
    if (flag.empty() || flag == "false") return false;
    if (flag == "true") return true;
    return fail("XML answer holds a bad <IsTruncated>: " + std::string(flag));
}

Result<std::int64_t> sizeOf(const pugi::xml_node& node) {
    const std::string_view digits = node.child("Size").text().get();
    std::int64_t size = -1;
    // from_chars skips no whitespace and takes no plus sign, but does accept a minus, hence the
    // check for size < 0. "12x" parses as 12 yet stops before the end and is refused; an empty
    // text or a number past the int64 range sets `ec`.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    if (ec != std::errc{} || end != digits.data() + digits.size() || size < 0)
        return fail("XML answer holds a bad <Size>: " + std::string(digits));
    return size;
}

// One pass over the input, so the ampersands it writes are not escaped again: a&b becomes a&amp;b.
void escapeInto(std::string& out, std::string_view value) {
    for (const char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
}

// Only `value` is escaped; `name` goes out as it is and must already be a valid element name.
void element(std::string& out, const char* name, std::string_view value) {
    out += '<';
    out += name;
    out += '>';
    escapeInto(out, value);
    out += "</";
    out += name;
    out += '>';
}

// The leading space is part of the value: it is appended straight after an unclosed start tag such
// as "<Retention".
constexpr std::string_view kNamespace = R"( xmlns="http://s3.amazonaws.com/doc/2006-03-01/")";

}  // namespace

// Calls load and not loadRoot, since loadRoot calls this function on a root mismatch and the two
// would recurse. Only the code is required.
std::optional<StoreError> parseStoreError(std::string_view xml) {
    pugi::xml_document doc;
    if (!load(doc, xml)) return std::nullopt;
    const pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "Error") return std::nullopt;
    StoreError e{text(root, "Code"), text(root, "Message"), text(root, "Region")};
    if (e.code.empty()) return std::nullopt;
    return e;
}

Result<ObjectListPage> parseObjectListPage(std::string_view xml) {
    pugi::xml_document doc;
    const pugi::xml_node root = VELKARO_TRY(loadRoot(doc, xml, "ListBucketResult"));
    ObjectListPage page;
    for (const pugi::xml_node item : root.children("Contents")) {
        // Never VELKARO_TRY within a braced list: an early return there leaks the members before it.
        const std::int64_t size = VELKARO_TRY(sizeOf(item));
        ObjectInfo info{text(item, "Key"), size, text(item, "LastModified"), text(item, "ETag")};
        // One bad entry refuses the whole page, so a caller never takes a partial page for a full
        // one.
        if (info.key.empty()) return fail("XML answer lists an object without a <Key>");
        page.objects.push_back(std::move(info));
    }
    page.truncated = VELKARO_TRY(truncatedFlag(root));
    page.nextContinuationToken = text(root, "NextContinuationToken");
    if (page.truncated && page.nextContinuationToken.empty())
        return fail("XML answer is truncated without a <NextContinuationToken>");
    return page;
}

// Counts add up across calls, so one object serves exactly one listing, with one call per page in
// order.
Result<bool> ListingBounds::page(std::size_t entries, bool truncated, const std::string& token) {
    ++pages_;
    entries_ += entries;
    // The entry limit is inclusive and covers the last page too: with maxObjects 100000, a total
    // of 100000 passes and 100001 fails.
    if (entries_ > limits_.maxObjects)
        return fail("the listing holds more than " + std::to_string(limits_.maxObjects) + " objects");
    if (!truncated) return false;
    // Length is checked before the token is stored, which bounds the memory the set can take.
    if (token.size() > limits_.maxTokenBytes)
        return fail("the store sends a continuation token longer than " +
                    std::to_string(limits_.maxTokenBytes) + " bytes");
    // A token seen before would list the same pages again, without end.
    if (!tokens_.insert(token).second)
        return fail("the store repeats the continuation token of an earlier page");
    // Reached only when another page would follow: with maxPages 1000, a listing that ends on page
    // 1000 passes, while a page 1000 that is still truncated fails.
    if (pages_ >= limits_.maxPages)
        return fail("the listing runs past " + std::to_string(limits_.maxPages) + " pages");
    return true;
}

Result<std::optional<std::string>> ObjectListing::add(ObjectListPage page) {
    // The bounds are asked before anything is moved, so a refused page adds none of its entries to
    // objects_.
    const bool more =
        VELKARO_TRY(bounds_.page(page.objects.size(), page.truncated, page.nextContinuationToken));
    std::ranges::move(page.objects, std::back_inserter(objects_));
    if (!more) return std::nullopt;
    return std::move(page.nextContinuationToken);
}

Result<std::string> parseUploadId(std::string_view xml) {
    pugi::xml_document doc;
    const pugi::xml_node root = VELKARO_TRY(loadRoot(doc, xml, "InitiateMultipartUploadResult"));
    std::string id = text(root, "UploadId");
    if (id.empty()) return fail("XML answer holds no <UploadId>");
    return id;
}

Result<UploadListPage> parseUploadListPage(std::string_view xml) {
    pugi::xml_document doc;
    const pugi::xml_node root = VELKARO_TRY(loadRoot(doc, xml, "ListMultipartUploadsResult"));
    UploadListPage page;
    for (const pugi::xml_node item : root.children("Upload")) {
        MultipartUpload upload{text(item, "Key"), text(item, "UploadId"), text(item, "Initiated")};
        if (upload.key.empty() || upload.uploadId.empty())
            return fail("XML answer lists an upload without a <Key> or <UploadId>");
        page.uploads.push_back(std::move(upload));
    }
    page.truncated = VELKARO_TRY(truncatedFlag(root));
    page.nextKeyMarker = text(root, "NextKeyMarker");
    page.nextUploadIdMarker = text(root, "NextUploadIdMarker");
    // Only the key marker is required; nextUploadIdMarker may stay empty on a truncated page.
    if (page.truncated && page.nextKeyMarker.empty())
        return fail("XML answer is truncated without a <NextKeyMarker>");
    return page;
}

Result<VersionListPage> parseVersionListPage(std::string_view xml) {
    pugi::xml_document doc;
    const pugi::xml_node root = VELKARO_TRY(loadRoot(doc, xml, "ListVersionsResult"));
    VersionListPage page;
    // Walks all children in a single loop, because versions and delete markers are mixed and a
    // loop per name would lose their relative order. Other elements, such as the markers, are
    // skipped.
    for (const pugi::xml_node item : root.children()) {
        const std::string_view name = item.name();
        if (name != "Version" && name != "DeleteMarker") continue;
        ObjectVersion version{text(item, "Key"), text(item, "VersionId"), name == "DeleteMarker"};
        if (version.key.empty() || version.versionId.empty())
            return fail("XML answer lists a version without a <Key> or <VersionId>");
        page.versions.push_back(std::move(version));
    }
    page.truncated = VELKARO_TRY(truncatedFlag(root));
    page.nextKeyMarker = text(root, "NextKeyMarker");
    page.nextVersionIdMarker = text(root, "NextVersionIdMarker");
    if (page.truncated && page.nextKeyMarker.empty())
        return fail("XML answer is truncated without a <NextKeyMarker>");
    return page;
}

Result<std::string> parseCompletion(std::string_view xml) {
    pugi::xml_document doc;
    const pugi::xml_node root = VELKARO_TRY(loadRoot(doc, xml, "CompleteMultipartUploadResult"));
    // A missing <ETag> is not an error here and comes back as an empty string.
    return text(root, "ETag");
}

Result<bool> parseObjectLockEnabled(std::string_view xml) {
    pugi::xml_document doc;
    const pugi::xml_node root = VELKARO_TRY(loadRoot(doc, xml, "ObjectLockConfiguration"));
    // A configuration without the element, or with any other text, reads as false; only a wrong
    // root or broken XML is an error.
    return std::string_view(root.child("ObjectLockEnabled").text().get()) == "Enabled";
}

std::string completionXml(std::span<const CompletedPart> parts) {
    std::string out = "<CompleteMultipartUpload";
    out += kNamespace;
    out += '>';
    for (const CompletedPart& part : parts) {
        out += "<Part>";
        element(out, "PartNumber", std::to_string(part.partNumber));
        // The quotes kept in an ETag go out as &quot;, which an XML reader turns back into the
        // same bytes. An empty `parts` gives a body with no <Part> at all.
        element(out, "ETag", part.etag);
        out += "</Part>";
    }
    out += "</CompleteMultipartUpload>";
    return out;
}

std::string retentionXml(std::string_view mode, std::string_view retainUntil) {
    std::string out = "<Retention";
    out += kNamespace;
    out += '>';
    element(out, "Mode", mode);
    element(out, "RetainUntilDate", retainUntil);
    out += "</Retention>";
    return out;
}

std::string createBucketXml(std::string_view region) {
    // An empty region is treated like us-east-1 and also gives no body.
    if (region.empty() || region == "us-east-1") return {};
    std::string out = "<CreateBucketConfiguration";
    out += kNamespace;
    out += '>';
    element(out, "LocationConstraint", region);
    out += "</CreateBucketConfiguration>";
    return out;
}

}  // namespace velkaro
