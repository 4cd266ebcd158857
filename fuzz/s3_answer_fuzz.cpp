// Feeds arbitrary bytes to the readers of the object store's XML answers, which come from the
// network, and traps when an accepted answer breaks a promise the client's loops rely on, or
// when a request body the client writes does not read back as the text that went in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "remote/s3_answer.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (const auto e = velkaro::parseStoreError(text)) check(!e->code.empty());
    if (const auto page = velkaro::parseObjectListPage(text)) {
        check(!page->truncated || !page->nextContinuationToken.empty());
        for (const velkaro::ObjectInfo& o : page->objects)
            check(!o.key.empty() && o.size >= 0);
    } else {
        check(!page.error().text.empty());
    }
    if (const auto page = velkaro::parseUploadListPage(text)) {
        check(!page->truncated || !page->nextKeyMarker.empty());
        for (const velkaro::MultipartUpload& u : page->uploads)
            check(!u.key.empty() && !u.uploadId.empty());
    }
    if (const auto id = velkaro::parseUploadId(text)) check(!id->empty());
    (void)velkaro::parseCompletion(text);
    (void)velkaro::parseObjectLockEnabled(text);

    // Any text without NUL, which XML cannot carry, survives the escaping of a request body and
    // reads back byte for byte with the readers' options.
    if (text.find('\0') != std::string::npos) return 0;
    const velkaro::CompletedPart parts[] = {{7, text}};
    const std::string body = velkaro::completionXml(parts);
    pugi::xml_document doc;
    const unsigned options = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata_single;
    check(static_cast<bool>(doc.load_buffer(body.data(), body.size(), options)));
    const pugi::xml_node part = doc.document_element().child("Part");
    check(std::string_view(part.child("ETag").text().get()) == text);
    check(part.child("PartNumber").text().as_int() == 7);
    return 0;
}
