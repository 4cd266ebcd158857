/*
 * Runs the operations of an S3 store through one curl handle that is kept between requests. An
 * operation fills an S3Request, send() turns it into a URL, headers and curl options, performs it,
 * and gives back an S3Answer for whatever HTTP status came, or an Error when the transfer itself
 * failed; sendOk() also turns a non-2xx status into an error. Response headers stay in the handle,
 * so responseHeader() and answerHead() must run after their own send() and before the next one. A
 * request's body is a view: its bytes must live until send() returns. The listings repeat a
 * request, passing on the store's marker or token, until a page says it is the last.
 */
#include "remote/s3_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

#include "sys/errno_text.h"
#include "sys/sha256.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// The store's XML answers and error bodies fit well within this; a body past it is refused.
constexpr std::size_t kAnswerLimit = std::size_t{16} << 20;
// The receive buffer size asked of curl, which is what bounds the pieces onWrite() passes on to a
// ByteSink.
constexpr long kSinkPiece = 64L * 1024;

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// What the curl callbacks of one request share.
struct Transfer {
    // Lets onWrite() ask for the response status while the transfer is still running.
    CURL* curl = nullptr;
    const ByteSink* sink = nullptr;
    std::string body;
    // This flag and sinkError carry the cause of a refusal out of onWrite(): curl itself reports
    // either one merely as a write error, so send() looks at them before curl's own code.
    bool overLimit = false;
    std::optional<Error> sinkError;
    // The part of the request body not yet handed to curl; onRead() shortens it from the front.
    std::string_view upload;
};

// Returning n accepts the piece, and any other count makes curl end the transfer. The status
// decides where the bytes go: with a sink set, a 2xx body goes to the sink, while an error answer
// is still gathered in `body`, so that the caller's sink never receives the store's error XML and
// failure() can parse it.
std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    long status = 0;
    (void)curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (t->sink != nullptr && status >= 200 && status < 300) {
        Result<void> taken = (*t->sink)(std::string_view(data, n));
        if (taken) return n;
        t->sinkError = std::move(taken).error();
        return 0;  // curl ends the transfer with a write error
    }
    // Checked before the append, so the body never grows past the limit; reaching it exactly is
    // allowed. With 16777000 bytes held, a piece of 300 would make 16777300, over 16777216, and is
    // refused whole.
    if (t->body.size() + n > kAnswerLimit) {
        t->overLimit = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

// Ends a transfer once a termination signal is pending; curl calls it about once a second even
// while nothing moves, so a stalled store cannot hold a stopping command.
int onProgress(void* /*user*/, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
    // A non-zero return makes curl_easy_perform() end with CURLE_ABORTED_BY_CALLBACK, which send()
    // reports as stopped by the signal.
    return terminationSignal() != 0 ? 1 : 0;
}

// Copies as much as curl's buffer takes and drops it from the front of the view. With a buffer of
// 65536 bytes, a body of 100000 goes out as 65536 and then 34464; a further call returns 0, which
// means the end of the body to curl.
std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = std::min(size * count, t->upload.size());
    (void)t->upload.copy(buffer, n);
    t->upload.remove_prefix(n);
    return n;
}

// Looks in the last response the handle received (-1 selects the latest request) and takes the
// first header of that name. The value belongs to curl and lasts only until the handle is used
// again, hence the copy. A header that is absent gives "", the same as an empty one.
std::string responseHeader(CURL* curl, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr)
        return {};
    return header->value;
}

Result<std::string> sha256Hex(std::string_view bytes) {
    const Sha256 digest = VELKARO_TRY(sha256Of(bytes));
    return lowerHex(digest);
}

// Content-MD5 carries the Base64 of the 16 raw digest bytes, not of their hex form.
Result<std::string> md5Base64(std::string_view bytes) {
    std::array<unsigned char, 16> digest{};
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_md5(), nullptr) != 1)
        return fail("md5: cannot hash");
    // 16 bytes make 6 groups of three, the last one padded, so 6 * 4 = 24 characters, and
    // EVP_EncodeBlock adds a NUL: 25. The string built below relies on that NUL to find its end.
    std::array<unsigned char, 25> text{};
    (void)EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
    return std::string(reinterpret_cast<const char*>(text.data()));
}

const char* modeName(RetentionMode mode) {
    switch (mode) {
        case RetentionMode::governance: return "GOVERNANCE";
        case RetentionMode::compliance: return "COMPLIANCE";
    }
    return "GOVERNANCE";
}

// Mode and date go together or not at all. For a multipart upload they belong to the request that
// creates it, so createMultipartUpload() calls this and uploadPart() does not.
void addRetentionHeaders(std::vector<std::string>& headers, const PutOptions& options) {
    if (!options.retention) return;
    headers.push_back(std::string("x-amz-object-lock-mode: ") + modeName(options.retention->mode));
    headers.push_back("x-amz-object-lock-retain-until-date: " + isoTime(options.retention->retainUntil));
}

const char* reasonPhrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        default: return "(no error body)";
    }
}

// One line: the store's message may hold line breaks.
std::string oneLine(const std::string& text) {
    return foldLines(text, " ");
}

// "connect to 127.0.0.1:9000: connection refused": the system's reason, which curl 7.88 only
// gives as "Couldn't connect to server", and the address as the URL names it.
std::string connectFailure(CURL* curl, std::string_view url, std::string curlText) {
    long err = 0;
    // With no system error recorded there is nothing better to say than curl's own text.
    if (curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &err) != CURLE_OK || err == 0) return curlText;
    const bool https = url.starts_with("https://");
    std::string_view authority = url.substr(url.find("://") + 3);
    authority = authority.substr(0, authority.find('/'));
    std::string address(authority);
    if (!authority.ends_with(']') && authority.find(':') == std::string_view::npos)
        address += https ? ":443" : ":80";
    return "connect to " + address + ": " + errnoText(static_cast<int>(err));
}

bool isSuccess(long status) {
    return status >= 200 && status < 300;
}

S3Request makeRequest(std::string method, std::string key, std::string label = {}) {
    S3Request request;
    request.method = std::move(method);
    request.key = std::move(key);
    request.label = std::move(label);
    return request;
}

}  // namespace

Result<void> initRemote() {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return fail(std::string("curl: cannot initialise: ") + curl_easy_strerror(code));
    return {};
}

std::string uriEncode(std::string_view text, bool keepSlash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // char may be signed: a byte such as 0xC3 would be negative, and the shift below would
        // then index outside kHex. As unsigned it gives 12 and 3, so "%C3". With keepSlash "a b/c"
        // becomes "a%20b/c", without it "a%20b%2Fc".
        const auto u = static_cast<unsigned char>(c);
        if (isAsciiLetter(u) || isAsciiDigit(u) || c == '-' || c == '_' || c == '.' || c == '~' ||
            (keepSlash && c == '/')) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        }
    }
    return out;
}

std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> query) {
    for (auto& [name, value] : query) {
        name = uriEncode(name, false);
        value = uriEncode(value, false);
    }
    // Sorting comes after encoding because SigV4 orders the parameters by their encoded form.
    // {"uploads", ""} and {"prefix", "a/b"} come out as "prefix=a%2Fb&uploads=".
    std::ranges::sort(query);
    std::string out;
    for (const auto& [name, value] : query) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

std::string isoTime(const Instant& t) {
    const CivilTime c = toCivilUtc(t);
    char text[32];
    (void)std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02uZ", c.year, c.month, c.day, c.hour,
                        c.minute, c.second);
    return text;
}

// Makes no connection: a wrong endpoint or key shows up at the first request. The handle passes
// straight to curl_, which frees it with the client.
Result<S3Client> S3Client::open(S3Target target) {
    CURL* handle = curl_easy_init();
    if (handle == nullptr) return fail("curl: cannot create a handle");
    return S3Client(std::move(target), handle);
}

std::string S3Client::displayName(std::string_view key) const {
    std::string name = "s3://" + target_.bucket;
    if (!key.empty()) {
        name += '/';
        name += escapeControls(key);  // the store's keys are anyone's bytes
    }
    return name;
}

// The end point is fixed here on the steady clock, so a change of the wall clock does not move it,
// and send() gives curl only what is left: with 30 s set and 12 s used, the next request gets
// 18000 ms. The number of seconds is kept as well, for the error text.
void S3Client::setDeadline(std::int64_t seconds) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    deadlineSeconds_ = seconds;
}

std::string S3Client::requestName(const S3Request& request) const {
    std::string name = request.method + " " + displayName(request.key);
    if (!request.label.empty()) name += " " + request.label;
    return name;
}

std::string S3Client::scrub(std::string text) const {
    // The length check also passes over an empty session token, which find() would otherwise match
    // at every position. failure() and send() call this on text that comes from the store or from
    // curl, since either may echo part of the request.
    for (const std::string* secret : {&target_.secretAccessKey, &target_.sessionToken}) {
        if (secret->size() < 4) continue;  // too short to hide without blanking ordinary words
        for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at))
            text.replace(at, secret->size(), "[redacted]");
    }
    return text;
}

Error S3Client::failure(const S3Request& request, const S3Answer& answer) const {
    std::string text = requestName(request) + ": " + std::to_string(answer.status) + " ";
    if (const std::optional<StoreError> e = parseStoreError(answer.body)) {
        text += e->code;
        if (!e->message.empty()) text += ": " + e->message;
        if (!e->region.empty()) text += " (the bucket's region: " + e->region + ")";
    } else {
        text += reasonPhrase(answer.status);
    }
    return Error{scrub(oneLine(text)), nullptr};
}

Result<S3Answer> S3Client::send(const S3Request& request) {
    CURL* curl = curl_.get();
    // Drops the options of the previous request, such as the NOBODY of a HEAD, which would
    // otherwise shape this one. curl keeps its open connections across a reset, so the next
    // request can reuse them.
    curl_easy_reset(curl);

    std::string url;
    if (target_.endpoint.empty()) {
        url = "https://" + target_.bucket + ".s3." + target_.region + ".amazonaws.com/";
    } else {
        url = target_.endpoint + "/" + target_.bucket;
        if (!request.key.empty()) url += '/';
    }
    url += uriEncode(request.key, true);
    if (!request.query.empty()) url += "?" + canonicalQuery(request.query);

    HeaderList headers;
    const auto addHeader = [&headers](const std::string& line) -> Result<void> {
        // Appending to a non-empty list returns the same head pointer. The old pointer must
        // therefore be released before reset(), which would otherwise free the very list it is
        // given. On failure curl leaves the old list as it was, and `headers` still owns it.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return fail("curl: out of memory");
        (void)headers.release();
        headers.reset(grown);
        return {};
    };
    // Set when the caller supplies the body's hash, so that the header is not sent twice. The name
    // is matched in this lower-case spelling alone.
    bool hashGiven = false;
    for (const std::string& line : request.headers) {
        hashGiven = hashGiven || line.starts_with("x-amz-content-sha256:");
        VELKARO_TRY(addHeader(line));
    }
    // A request without a body carries the hash of zero bytes. A PUT's body reaches curl piece by
    // piece through onRead(), whereas here all of it is at hand to be hashed before the headers go
    // out.
    if (!hashGiven) VELKARO_TRY(addHeader("x-amz-content-sha256: " + VELKARO_TRY(sha256Hex(request.body))));
    if (!target_.sessionToken.empty())
        VELKARO_TRY(addHeader("x-amz-security-token: " + target_.sessionToken));
    // No "Expect:" line to turn off 100-continue: curl 7.88 would sign that header without sending it.

    Transfer transfer{curl, request.sink, {}, false, std::nullopt, request.body};
    const std::string sigv4 = "aws:amz:" + target_.region + ":s3";
    std::array<char, CURL_ERROR_SIZE> errorText{};
    const bool https = url.starts_with("https://");
    const std::string deadlinePassed =
        requestName(request) + ": the deadline of " + std::to_string(deadlineSeconds_) + " s passed";
    long timeoutMs = 0;  // none
    if (deadline_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        // To curl a timeout of 0 means no limit, so a spent deadline must fail here and not be
        // passed on. The cast cuts to whole milliseconds: 0.7 ms left counts as 0 and fails as
        // well.
        if (left.count() <= 0) return fail(deadlinePassed);
        timeoutMs = static_cast<long>(left.count());
    }

    (void)curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    (void)curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    (void)curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
    (void)curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // keys are names, not paths to tidy up
    (void)curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
    (void)curl_easy_setopt(curl, CURLOPT_USERNAME, target_.accessKeyId.c_str());
    (void)curl_easy_setopt(curl, CURLOPT_PASSWORD, target_.secretAccessKey.c_str());
    (void)curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    (void)curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText.data());
    (void)curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    (void)curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    (void)curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a bundle of its own the client uses the CA certificates curl was set up with.
    if (!target_.caBundle.empty()) (void)curl_easy_setopt(curl, CURLOPT_CAINFO, target_.caBundle.c_str());
    (void)curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled store fails the request instead of hanging it: under 1 byte/s for two minutes.
    (void)curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    (void)curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
    (void)curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kSinkPiece);
    (void)curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onWrite);
    (void)curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // curl calls the progress function only when NOPROGRESS is 0. A request marked
    // evenWhenStopping leaves both options alone and so runs on while a signal is pending; the
    // timeouts above still hold for it.
    if (!request.evenWhenStopping) {
        (void)curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        (void)curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    }

    // The method picks a curl mode, not just a verb. CUSTOMREQUEST changes only the word sent, so
    // a HEAD made that way would wait for a body that never comes; NOBODY tells curl to expect
    // none.
    if (request.method == "HEAD") {
        (void)curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "PUT") {
        (void)curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        (void)curl_easy_setopt(curl, CURLOPT_READFUNCTION, onRead);
        (void)curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
        (void)curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        if (request.sendAtOnce) {
            // curl would wait a second for a "100 Continue" that a store need not send (the RADOS
            // gateway does not for ?retention). Sent at once, a body that an error answer leaves
            // unread must not prefix the next request: the connection serves this one alone.
            (void)curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
            (void)curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        }
    } else if (request.method == "POST") {
        (void)curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the size goes in the next line
        (void)curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        (void)curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                               static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        (void)curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // curl keeps pointers to the header list, the error buffer, the Transfer and a POST's body
    // instead of copying them, so these have to stay alive and in place until this call returns.
    const CURLcode code = curl_easy_perform(curl);
    // The causes the callbacks recorded come first: curl knows them only as a write error, and its
    // text would hide the sink's own reason.
    if (transfer.sinkError)
        return std::unexpected(wrap(requestName(request), std::move(*transfer.sinkError)));
    if (transfer.overLimit)
        return fail(requestName(request) + ": answer larger than " + std::to_string(kAnswerLimit) + " bytes");
    if (code == CURLE_ABORTED_BY_CALLBACK && terminationSignal() != 0)
        return fail(requestName(request) + ": stopped by signal " + std::to_string(terminationSignal()));
    // curl's clock and ours may part by a millisecond; a timeout this close is the deadline's.
    if (code == CURLE_OPERATION_TIMEDOUT && deadline_ &&
        std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= *deadline_)
        return fail(deadlinePassed);
    if (code != CURLE_OK) {
        // The error buffer is usually more exact than the text for the code, but curl may leave it
        // empty.
        std::string reason = errorText[0] != '\0' ? std::string(errorText.data()) : curl_easy_strerror(code);
        if (code == CURLE_COULDNT_CONNECT) reason = connectFailure(curl, url, std::move(reason));
        return fail(scrub(oneLine(requestName(request) + ": " + reason)));
    }
    // Reached for any HTTP status, 404 and 500 included; the caller decides what it means. The
    // body is empty when a sink took it.
    S3Answer answer;
    (void)curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(transfer.body);
    return answer;
}

// For errors from the parsers and the listing bounds, which know nothing of the request. Errors
// from send() already start with its name and must not pass through here, or it would stand there
// twice.
template <class T>
Result<T> S3Client::named(const S3Request& request, Result<T> result) const {
    if (!result) return std::unexpected(wrap(requestName(request), std::move(result).error()));
    return result;
}

Result<S3Answer> S3Client::sendOk(const S3Request& request) {
    S3Answer answer = VELKARO_TRY(send(request));
    if (!isSuccess(answer.status)) return std::unexpected(failure(request, answer));
    return answer;
}

Result<void> S3Client::putObject(const std::string& key, std::string_view bytes, const PutOptions& options) {
    S3Request request = makeRequest("PUT", key);
    request.body = bytes;
    // S3 wants a Content-MD5 or another checksum on a PUT that sets object lock, so a retention
    // brings the header along even when contentMd5 is off.
    if (options.contentMd5 || options.retention)
        request.headers.push_back("Content-MD5: " + VELKARO_TRY(md5Base64(bytes)));
    addRetentionHeaders(request.headers, options);
    VELKARO_TRY(sendOk(request));
    return {};
}

Result<std::optional<std::string>> S3Client::putObjectIf(const std::string& key, std::string_view bytes,
                                                         const PutOptions& options) {
    S3Request request = makeRequest("PUT", key);
    request.body = bytes;
    if (options.contentMd5 || options.retention)
        request.headers.push_back("Content-MD5: " + VELKARO_TRY(md5Base64(bytes)));
    addRetentionHeaders(request.headers, options);
    if (options.ifNoneMatch) request.headers.emplace_back("If-None-Match: *");
    // The bare ETag: the RADOS gateway compares If-Match without the quotes and refuses the
    // quoted form that other stores take either way.
    if (!options.ifMatch.empty()) {
        // "\"abc\"" becomes "abc", and a bare tag stays as it is. The length check keeps a lone
        // quote from counting as both the opening and the closing one.
        std::string_view etag = options.ifMatch;
        if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
            etag = etag.substr(1, etag.size() - 2);
        request.headers.push_back("If-Match: " + std::string(etag));
    }
    const S3Answer answer = VELKARO_TRY(send(request));
    // A refused condition is an expected outcome for the caller, which is why this uses send() and
    // not sendOk(). Other non-2xx statuses, a 409 among them, stay errors.
    if (answer.status == 412) return std::nullopt;
    if (!isSuccess(answer.status)) return std::unexpected(failure(request, answer));
    return responseHeader(curl_.get(), "ETag");
}

Result<std::string> S3Client::createMultipartUpload(const std::string& key, const PutOptions& options) {
    S3Request request = makeRequest("POST", key, "(create upload)");
    request.query = {{"uploads", ""}};
    addRetentionHeaders(request.headers, options);
    const S3Answer answer = VELKARO_TRY(sendOk(request));
    return named(request, parseUploadId(answer.body));
}

Result<std::string> S3Client::uploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                         std::string_view bytes) {
    const std::string number = std::to_string(partNumber);
    S3Request request = makeRequest("PUT", key, "(part " + number + ")");
    request.query = {{"partNumber", number}, {"uploadId", uploadId}};
    request.body = bytes;
    // Lock-enabled buckets want Content-MD5 on every part; the store checks it as well.
    request.headers.push_back("Content-MD5: " + VELKARO_TRY(md5Base64(bytes)));
    VELKARO_TRY(sendOk(request));
    std::string etag = responseHeader(curl_.get(), "ETag");
    // completeMultipartUpload() has to name each part by its ETag, so a part without one could not
    // be used; failing here tells which part it was.
    if (etag.empty()) return fail(requestName(request) + ": the store sent no ETag");
    return etag;
}

Result<std::string> S3Client::completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                                      std::span<const CompletedPart> parts) {
    const std::string body = completionXml(parts);
    S3Request request = makeRequest("POST", key, "(complete upload)");
    request.query = {{"uploadId", uploadId}};
    request.headers = {"Content-Type: application/xml"};
    request.body = body;
    const S3Answer answer = VELKARO_TRY(sendOk(request));
    // S3 may answer a completion with 200 and still report an error in the body, so the 2xx check
    // in sendOk() does not settle it; the result comes from parsing the body.
    return named(request, parseCompletion(answer.body));
}

Result<void> S3Client::abortMultipartUpload(const std::string& key, const std::string& uploadId) {
    S3Request request = makeRequest("DELETE", key, "(abort upload)");
    request.query = {{"uploadId", uploadId}};
    // Without this onProgress() would end the request as soon as a signal is pending, and the
    // parts already uploaded would stay at the store.
    request.evenWhenStopping = true;
    VELKARO_TRY(sendOk(request));
    return {};
}

Result<std::vector<MultipartUpload>> S3Client::listMultipartUploads(const std::string& prefix) {
    std::vector<MultipartUpload> uploads;
    std::string keyMarker;
    std::string uploadIdMarker;
    ListingBounds bounds;
    for (;;) {
        S3Request request = makeRequest("GET", "", "(list uploads)");
        request.query = {{"uploads", ""}, {"prefix", prefix}};
        if (!keyMarker.empty()) request.query.emplace_back("key-marker", keyMarker);
        if (!uploadIdMarker.empty()) request.query.emplace_back("upload-id-marker", uploadIdMarker);
        const S3Answer answer = VELKARO_TRY(sendOk(request));
        UploadListPage page = VELKARO_TRY(named(request, parseUploadListPage(answer.body)));
        // The two markers together are the token of the next page; a NUL cannot stand in either.
        const std::string token = page.nextKeyMarker + '\0' + page.nextUploadIdMarker;
        // Checks the page before its uploads join the result, so a refused page ends the whole
        // listing with an error, not with a partial list. The token is a copy, which leaves the
        // markers free to be moved out below.
        const bool more =
            VELKARO_TRY(named(request, bounds.page(page.uploads.size(), page.truncated, token)));
        std::ranges::move(page.uploads, std::back_inserter(uploads));
        if (!more) return uploads;
        keyMarker = std::move(page.nextKeyMarker);
        uploadIdMarker = std::move(page.nextUploadIdMarker);
    }
}

Result<std::vector<ObjectInfo>> S3Client::listObjects(const std::string& prefix, int pageSize,
                                                      ListingLimits limits) {
    ObjectListing listing(limits);
    std::string token;
    for (;;) {
        S3Request request = makeRequest("GET", "", "(list objects)");
        request.query = {{"list-type", "2"}, {"prefix", prefix}, {"max-keys", std::to_string(pageSize)}};
        if (!token.empty()) request.query.emplace_back("continuation-token", token);
        const S3Answer answer = VELKARO_TRY(sendOk(request));
        ObjectListPage page = VELKARO_TRY(named(request, parseObjectListPage(answer.body)));
        // Two outcomes are unpacked here: an error leaves the function, while an empty optional
        // means that this page was the last.
        const std::optional<std::string> next = VELKARO_TRY(named(request, listing.add(std::move(page))));
        if (!next) return std::move(listing).take();
        token = *next;
    }
}

Result<std::vector<ObjectVersion>> S3Client::listObjectVersions(const std::string& prefix) {
    std::vector<ObjectVersion> versions;
    std::string keyMarker;
    std::string versionIdMarker;
    ListingBounds bounds;
    for (;;) {
        S3Request request = makeRequest("GET", "", "(list versions)");
        request.query = {{"versions", ""}, {"prefix", prefix}};
        if (!keyMarker.empty()) request.query.emplace_back("key-marker", keyMarker);
        if (!versionIdMarker.empty()) request.query.emplace_back("version-id-marker", versionIdMarker);
        const S3Answer answer = VELKARO_TRY(sendOk(request));
        VersionListPage page = VELKARO_TRY(named(request, parseVersionListPage(answer.body)));
        // The two markers together are the token of the next page, as for the uploads' listing.
        const std::string token = page.nextKeyMarker + '\0' + page.nextVersionIdMarker;
        // The version marker has to be part of the token: the versions of one key can run over
        // several pages, whose key marker is then the same each time. By the key alone such a page
        // would look like one already seen.
        const bool more =
            VELKARO_TRY(named(request, bounds.page(page.versions.size(), page.truncated, token)));
        std::ranges::move(page.versions, std::back_inserter(versions));
        if (!more) return versions;
        keyMarker = std::move(page.nextKeyMarker);
        versionIdMarker = std::move(page.nextVersionIdMarker);
    }
}

Result<S3Client::ObjectSample> S3Client::sampleObjects(const std::string& prefix, int maxPages) {
    // Bounded by the pages asked for; the listing's own bounds stop a store that lies meanwhile.
    ObjectListing listing;
    std::string token;
    // With maxPages at 2, a prefix of 1500 objects ends on the second page and returns from inside
    // the loop as complete; one of 2500 leaves the loop with 2000 objects and complete false. A
    // maxPages of 0 or less sends nothing and gives an empty, incomplete sample.
    for (int pages = 0; pages < maxPages; ++pages) {
        S3Request request = makeRequest("GET", "", "(list objects)");
        request.query = {{"list-type", "2"}, {"prefix", prefix}, {"max-keys", "1000"}};
        if (!token.empty()) request.query.emplace_back("continuation-token", token);
        const S3Answer answer = VELKARO_TRY(sendOk(request));
        ObjectListPage page = VELKARO_TRY(named(request, parseObjectListPage(answer.body)));
        const std::optional<std::string> next = VELKARO_TRY(named(request, listing.add(std::move(page))));
        if (!next) return ObjectSample{std::move(listing).take(), true};
        token = *next;
    }
    return ObjectSample{std::move(listing).take(), false};
}

ObjectHead S3Client::answerHead() const {
    ObjectHead head;
    // curl reports -1 when the answer carried no Content-Length, and size then holds that -1.
    curl_off_t length = 0;
    (void)curl_easy_getinfo(curl_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    head.size = length;
    head.etag = responseHeader(curl_.get(), "ETag");
    head.lastModified = responseHeader(curl_.get(), "Last-Modified");
    head.versionId = responseHeader(curl_.get(), "x-amz-version-id");
    // "null" is the id S3 gives an object stored without versioning; it is cleared so that callers
    // need to test only for "".
    if (head.versionId == "null") head.versionId.clear();
    head.lockMode = responseHeader(curl_.get(), "x-amz-object-lock-mode");
    head.lockUntil = responseHeader(curl_.get(), "x-amz-object-lock-retain-until-date");
    return head;
}

Result<ObjectHead> S3Client::getObject(const std::string& key, const ByteSink& sink,
                                       std::optional<ByteRange> range) {
    S3Request request = makeRequest("GET", key);
    request.sink = &sink;
    // {0, 99} becomes "bytes=0-99", which is 100 bytes, and {500, none} becomes "bytes=500-". The
    // store's 206 for a range lies within 2xx, so onWrite() passes it to the sink like a whole
    // object.
    if (range) {
        std::string header = "Range: bytes=" + std::to_string(range->first) + "-";
        if (range->last) header += std::to_string(*range->last);
        request.headers.push_back(std::move(header));
    }
    // On an error the sink may already have taken part of the object, as pieces are handed over
    // while they arrive.
    VELKARO_TRY(sendOk(request));
    return answerHead();
}

ByteSink collectInto(std::string& bytes, std::size_t maxBytes) {
    // The sink holds a reference to `bytes`, which must outlive it. The size is checked before the
    // append: with a limit of 1000 and 900 held, a piece of 200 is refused and `bytes` stays at
    // 900.
    return [&bytes, maxBytes](std::string_view piece) -> Result<void> {
        if (bytes.size() + piece.size() > maxBytes)
            return fail("object larger than " + std::to_string(maxBytes) + " bytes");
        bytes.append(piece);
        return {};
    };
}

Result<std::string> S3Client::getObjectBytes(const std::string& key, std::size_t maxBytes) {
    std::string bytes;
    const ByteSink collect = collectInto(bytes, maxBytes);
    VELKARO_TRY(getObject(key, collect));
    return bytes;
}

Result<std::optional<ObjectHead>> S3Client::headObject(const std::string& key, const std::string& versionId) {
    S3Request request = makeRequest("HEAD", key);
    if (!versionId.empty()) request.query = {{"versionId", versionId}};
    const S3Answer answer = VELKARO_TRY(send(request));
    // A HEAD answer has no body to tell the reasons apart, so a missing bucket gives nullopt here
    // just as a missing key does.
    if (answer.status == 404) return std::nullopt;
    if (!isSuccess(answer.status)) return std::unexpected(failure(request, answer));
    return answerHead();
}

Result<void> S3Client::deleteObject(const std::string& key, const std::string& versionId) {
    S3Request request = makeRequest("DELETE", key);
    if (!versionId.empty()) request.query = {{"versionId", versionId}};
    VELKARO_TRY(sendOk(request));
    return {};
}

Result<void> S3Client::headBucket() {
    const S3Request request = makeRequest("HEAD", "");
    const S3Answer answer = VELKARO_TRY(send(request));
    if (answer.status == 404)  // a HEAD answer has no body to name the reason
        return fail(requestName(request) + ": 404 NoSuchBucket: the bucket does not exist");
    if (!isSuccess(answer.status)) return std::unexpected(failure(request, answer));
    return {};
}

Result<void> S3Client::createBucket(bool objectLock) {
    const std::string body = createBucketXml(target_.region);
    S3Request request = makeRequest("PUT", "");
    request.body = body;
    if (objectLock) request.headers.emplace_back("x-amz-bucket-object-lock-enabled: true");
    VELKARO_TRY(sendOk(request));
    return {};
}

Result<void> S3Client::deleteBucket() {
    VELKARO_TRY(sendOk(makeRequest("DELETE", "")));
    return {};
}

Result<bool> S3Client::objectLockEnabled() {
    S3Request request = makeRequest("GET", "", "(object lock)");
    request.query = {{"object-lock", ""}};
    const S3Answer answer = VELKARO_TRY(send(request));
    // A 404 has two meanings here, told apart by the code in the body: the bucket has no lock
    // configuration, which is the answer false, or there is no such bucket. The second, and a 404
    // whose body cannot be parsed, go on to the error below.
    if (answer.status == 404) {
        const std::optional<StoreError> e = parseStoreError(answer.body);
        if (e && e->code != "NoSuchBucket") return false;  // the bucket has no configuration
    }
    if (!isSuccess(answer.status)) return std::unexpected(failure(request, answer));
    return named(request, parseObjectLockEnabled(answer.body));
}

Result<void> S3Client::putObjectRetention(const std::string& key, const Retention& retention) {
    // Kept in a local because request.body only views it, and the same bytes are hashed for
    // Content-MD5.
    const std::string body = retentionXml(modeName(retention.mode), isoTime(retention.retainUntil));
    S3Request request = makeRequest("PUT", key, "(retention)");
    request.query = {{"retention", ""}};
    request.headers = {"Content-Type: application/xml", "Content-MD5: " + VELKARO_TRY(md5Base64(body))};
    request.body = body;
    request.sendAtOnce = true;  // every push renews locks: a second each was most of its retention
    VELKARO_TRY(sendOk(request));
    return {};
}

}  // namespace velkaro
