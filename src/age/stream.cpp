/*
 * Encrypts a plaintext stream into an age file and decrypts one again, each object working through
 * one chunk buffer. On the way out, create() draws the file key and builds the header, then step()
 * fills the buffer and hands it to sealChunk(). On the way in, step() moves through the stages:
 * takeHeader() gathers lines up to the MAC line, readHeader() recovers the file key, and
 * openChunk() releases plaintext. Both directions share payloadAead() and chunkNonce(), and their
 * counters must advance alike or no chunk opens. finish() has to follow the last update(), because
 * the final chunk is sealed or opened there.
 */
#include "age/stream.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace velkaro::age {
namespace {

constexpr std::string_view kPayloadInfo = "payload";
constexpr std::string_view kMagic = "age-encryption.org/";
constexpr std::size_t kSealedChunkSize = kChunkSize + kTagSize;
// Far beyond any header of known recipient types, yet a bound on what a hostile file can make
// us hold before the MAC line.
constexpr std::size_t kMaxHeaderSize = std::size_t{1024} * 1024;
// Counts the line without its newline; takeHeader() allows one byte more for that.
constexpr std::size_t kMaxHeaderLine = std::size_t{16} * 1024;

std::span<const unsigned char> bytesOf(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

// The payload nonce serves as the HKDF salt, so a fresh nonce gives a fresh key. That is what lets
// the chunk counter start at zero in every file without repeating a nonce under the same key.
Result<Aead> payloadAead(const FileKey& fileKey, std::span<const unsigned char, kPayloadNonceSize> nonce) {
    const Secret<kKeySize> key = VELKARO_TRY(hkdfSha256(fileKey.bytes, nonce, kPayloadInfo));
    return Aead::create(key);
}

// The counter's lowest byte goes to index 10 and its highest to index 3, so indexes 0 to 2 stay
// zero. Chunk 258 (0x0102) as the final one gives 1 at index 9, 2 at index 10 and 1 at index 11.
AeadNonce chunkNonce(std::uint64_t counter, bool final) {
    AeadNonce nonce{};
    for (std::size_t i = 0; i < sizeof counter; ++i)
        nonce[kAeadNonceSize - 2 - i] = static_cast<unsigned char>(counter >> (8 * i));
    nonce[kAeadNonceSize - 1] = final ? 1 : 0;
    return nonce;
}

// ---------------------------------------------------------------------------------------------

Encryptor::Encryptor(std::string prefix, Aead aead)
    : prefix_(std::move(prefix)), aead_(std::move(aead)), chunk_(kSealedChunkSize) {}

// All recipients wrap the same file key, so any one of them can open the file. The key itself
// lives in this function and is wiped on return; the Encryptor keeps just the header text and the
// cipher set up from it.
Result<Encryptor> Encryptor::create(std::span<const Recipient> recipients) {
    if (recipients.empty()) return fail("age: no recipients");
    FileKey fileKey;
    VELKARO_TRY(randomBytes(fileKey.bytes));
    std::vector<Stanza> stanzas;
    stanzas.reserve(recipients.size());
    for (const Recipient& recipient : recipients)
        stanzas.push_back(VELKARO_TRY(wrapFileKey(recipient, fileKey)));
    std::string prefix = VELKARO_TRY(formatHeader(stanzas, fileKey));
    std::array<unsigned char, kPayloadNonceSize> nonce{};
    VELKARO_TRY(randomBytes(nonce));
    prefix.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    Aead aead = VELKARO_TRY(payloadAead(fileKey, nonce));
    return Encryptor(std::move(prefix), std::move(aead));
}

Result<void> Encryptor::update(std::span<const unsigned char> plaintext, const Sink& out) {
    return step(plaintext, false, out);
}

Result<void> Encryptor::finish(const Sink& out) {
    return step({}, true, out);
}

Result<void> Encryptor::step(std::span<const unsigned char> plaintext, bool last, const Sink& out) {
    if (error_) return std::unexpected(*error_);
    if (finished_) return fail("age: encryption already finished");
    // The lambda gives the early returns of VELKARO_TRY one place to land, so that whatever fails
    // inside is stored in error_ below.
    Result<void> done = [&]() -> Result<void> {
        // Runs on the first call even if it brings no plaintext. The prefix is dropped after the
        // sink has accepted it.
        if (!prefix_.empty()) {
            VELKARO_TRY(out(bytesOf(prefix_)));
            prefix_.clear();
            prefix_.shrink_to_fit();
        }
        while (!plaintext.empty()) {
            // Tested before copying, while plaintext is known to be left. 65536 bytes fill the
            // buffer and wait for finish(); byte 65537 makes the first chunk a non-final one and
            // starts the second.
            if (filled_ == kChunkSize) VELKARO_TRY(sealChunk(false, out));
            const std::size_t n = std::min(kChunkSize - filled_, plaintext.size());
            std::memcpy(chunk_.data() + filled_, plaintext.data(), n);
            filled_ += n;
            plaintext = plaintext.subspan(n);
        }
        if (last) {
            // filled_ is zero here just for an empty plaintext, since the loop above copies at
            // least one byte after it seals a chunk.
            VELKARO_TRY(sealChunk(true, out));
            finished_ = true;
        }
        return {};
    }();
    if (!done) error_ = done.error();
    return done;
}

// The tag goes directly behind the data, which is why the buffer has kTagSize bytes to spare: 100
// bytes of plaintext are sealed in place, the tag takes bytes 100 to 115, and 116 bytes go to the
// sink.
Result<void> Encryptor::sealChunk(bool final, const Sink& out) {
    const std::span<unsigned char> chunk(chunk_);
    VELKARO_TRY(aead_.seal(chunkNonce(counter_, final), chunk.first(filled_),
                           chunk.subspan(filled_).first<kTagSize>()));
    // The nonce is spent once seal() has run, so the counter moves on before the sink gets a
    // chance to fail.
    ++counter_;
    const std::size_t size = filled_ + kTagSize;
    filled_ = 0;
    return out(chunk.first(size));
}

// ---------------------------------------------------------------------------------------------

Decryptor::Decryptor(std::vector<Identity> identities) : identities_(std::move(identities)) {}

// Records the error for later calls and drops the secrets at once. The file key matters when the
// failure falls between readHeader() and the making of the payload key.
Result<void> Decryptor::failWith(Error error) {
    error_ = error;
    identities_.clear();
    wipe(fileKey_.bytes);
    return std::unexpected(std::move(error));
}

Result<void> Decryptor::update(std::span<const unsigned char> ciphertext, const Sink& out) {
    if (error_) return std::unexpected(*error_);
    if (Result<void> done = step(ciphertext, out); !done) return failWith(std::move(done).error());
    return {};
}

Result<void> Decryptor::finish(const Sink& out) {
    if (error_) return std::unexpected(*error_);
    // What the end of input means depends on the stage: before the payload it is an error, in the
    // payload it makes the buffered chunk the final one, and after that a repeated finish()
    // succeeds.
    switch (stage_) {
        case Stage::header:
            return failWith(header_.empty() ? Error{"age: empty file", nullptr}
                                            : Error{"age: file truncated", nullptr});
        case Stage::nonce: return failWith(Error{"age: file truncated", nullptr});
        case Stage::payload:
            if (Result<void> done = openChunk(true, out); !done) return failWith(std::move(done).error());
            return {};
        case Stage::done: return {};
    }
    return {};
}

Result<void> Decryptor::step(std::span<const unsigned char> in, const Sink& out) {
    if (stage_ == Stage::header) VELKARO_TRY(takeHeader(in));
    // The stages are tested one after another, not as alternatives, so a single call may carry
    // header, nonce and payload. The nonce may also arrive split, say 10 bytes and then 6.
    if (stage_ == Stage::nonce && !in.empty()) {
        const std::size_t n = std::min(nonce_.size() - nonceFilled_, in.size());
        std::memcpy(nonce_.data() + nonceFilled_, in.data(), n);
        nonceFilled_ += n;
        in = in.subspan(n);
        if (nonceFilled_ == nonce_.size()) {
            aead_.emplace(VELKARO_TRY(payloadAead(fileKey_, nonce_)));
            wipe(fileKey_.bytes);
            chunk_.resize(kSealedChunkSize);
            plain_.resize(kChunkSize);
            stage_ = Stage::payload;
        }
    }
    if (stage_ == Stage::payload) {
        while (!in.empty()) {
            // A full chunk with more to come cannot be the final one.
            if (filled_ == chunk_.size()) VELKARO_TRY(openChunk(false, out));
            const std::size_t n = std::min(chunk_.size() - filled_, in.size());
            std::memcpy(chunk_.data() + filled_, in.data(), n);
            filled_ += n;
            in = in.subspan(n);
        }
    }
    if (stage_ == Stage::done && !in.empty()) return fail("age: trailing data after the final chunk");
    return {};
}

// Advances `in` past the bytes that belong to the header and leaves the rest for step(). The loop
// ends when readHeader() changes the stage or the input runs out.
Result<void> Decryptor::takeHeader(std::span<const unsigned char>& in) {
    while (stage_ == Stage::header && !in.empty()) {
        const void* newline = std::memchr(in.data(), '\n', in.size());
        const std::size_t take =
            newline == nullptr ? in.size() : static_cast<const unsigned char*>(newline) - in.data() + 1;
        header_.append(reinterpret_cast<const char*>(in.data()), take);
        in = in.subspan(take);
        // Compares as much of the magic as has arrived, so a wrong file is refused early: after
        // the two bytes "ab", known is 2 and "ab" differs from "ag".
        const std::size_t known = std::min(header_.size(), kMagic.size());
        if (std::string_view(header_).substr(0, known) != kMagic.substr(0, known))
            return fail("age: not an age file");
        const std::size_t lineSize = header_.size() - lineStart_;
        if (lineSize > kMaxHeaderLine + 1) return fail("age: header line too long");
        if (header_.size() > kMaxHeaderSize) return fail("age: header too long");
        // Without a newline all input was taken; the partial line stays in header_ and lineStart_
        // still points to its beginning for the next call.
        if (newline == nullptr) continue;
        const bool macLine = std::string_view(header_).substr(lineStart_).starts_with("---");
        lineStart_ = header_.size();
        if (macLine) VELKARO_TRY(readHeader());
    }
    return {};
}

// The identities go before the result is looked at, so they are dropped on failure too. The MAC is
// checked with the unwrapped key, and fileKey_ and the stage change only once it holds.
Result<void> Decryptor::readHeader() {
    const Header header = VELKARO_TRY(parseHeader(header_));
    Result<FileKey> fileKey = unwrapFileKey(header.stanzas, identities_);
    identities_.clear();
    identities_.shrink_to_fit();
    if (!fileKey) return std::unexpected(std::move(fileKey).error());
    VELKARO_TRY(verifyHeaderMac(header_, header, *fileKey));
    fileKey_ = *fileKey;
    header_.clear();
    header_.shrink_to_fit();
    stage_ = Stage::nonce;
    return {};
}

Result<void> Decryptor::openChunk(bool atEnd, const Sink& out) {
    // Also catches a file that ends right after the payload nonce, where filled_ is 0: even an
    // empty final chunk has a 16-byte tag.
    if (filled_ < kTagSize || !aead_) return fail("age: file truncated");
    const std::size_t size = filled_ - kTagSize;
    const std::span<const unsigned char> sealed = std::span<const unsigned char>(chunk_).first(filled_);
    const std::span<const unsigned char, kTagSize> tag = sealed.subspan(size).first<kTagSize>();
    const std::span<unsigned char> plain = std::span<unsigned char>(plain_).first(size);
    const bool opened = aead_->open(chunkNonce(counter_, atEnd), sealed.first(size), tag, plain);
    if (!opened) {
        // Tell truncation and appended data from damage: the chunk opens under the other flag.
        if (aead_->open(chunkNonce(counter_, !atEnd), sealed.first(size), tag, plain))
            return fail(atEnd ? "age: file truncated" : "age: trailing data after the final chunk");
        return fail("age: payload authentication failed");
    }
    // An empty final chunk is valid just as the sole chunk, counter_ 0, which is also the one case
    // where Encryptor writes it.
    if (atEnd && size == 0 && counter_ > 0) return fail("age: empty final chunk after data");
    ++counter_;
    filled_ = 0;
    if (atEnd) stage_ = Stage::done;
    return out(plain);
}

}  // namespace velkaro::age
