// Streaming encryption and decryption of age files, in memory bounded by one 64 KiB chunk (and,
// while reading, by the header, at most 1 MiB).
//
// Encryptor: update() takes plaintext in pieces of any size, finish() ends the file. The output
// goes to a Sink as it is produced: the header and the 16-byte payload nonce first, then the
// payload as ChaCha20-Poly1305 chunks of 64 KiB, the last one marked final (an empty plaintext
// gives one empty final chunk). A full chunk is held back until more plaintext or finish() says
// whether it is the last.
//
// Decryptor: update() takes the file in pieces of any size, finish() says it has ended. The
// plaintext goes to the Sink one chunk at a time, each only after it has authenticated; a file
// that fails after some chunks came out must still be treated as failed as a whole. Errors are
// one line: "age: no identity matches", "age: header MAC mismatch", "age: payload authentication
// failed", "age: file truncated", "age: trailing data after the final chunk", "age: malformed
// header: ...", "age: not an age file" and the like. After an error every call returns it again.
//
// A Sink error stops the work and comes back unchanged. Neither class is thread-safe; both can
// be moved. Identities are wiped once the header has been read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "age/header.h"
#include "age/keys.h"
#include "age/primitives.h"
#include "sys/error.h"

namespace velkaro::age {

inline constexpr std::size_t kChunkSize = std::size_t{64} * 1024;
inline constexpr std::size_t kPayloadNonceSize = 16;

using Sink = std::function<Result<void>(std::span<const unsigned char>)>;

// The payload's ChaCha20-Poly1305 under the key derived from the file key and the payload nonce.
Result<Aead> payloadAead(const FileKey& fileKey, std::span<const unsigned char, kPayloadNonceSize> nonce);

// The nonce of chunk `counter`: the counter in 11 big-endian bytes, then 1 for the final chunk.
AeadNonce chunkNonce(std::uint64_t counter, bool final);

class Encryptor {
public:
    // A new file key and nonce, wrapped for each recipient: "age: no recipients" for none.
    static Result<Encryptor> create(std::span<const Recipient> recipients);

    Result<void> update(std::span<const unsigned char> plaintext, const Sink& out);
    Result<void> finish(const Sink& out);

private:
    Encryptor(std::string prefix, Aead aead);
    Result<void> step(std::span<const unsigned char> plaintext, bool last, const Sink& out);
    Result<void> sealChunk(bool final, const Sink& out);

    std::string prefix_;  // header and payload nonce, until written
    Aead aead_;
    std::vector<unsigned char> chunk_;  // kChunkSize + kTagSize: plaintext, sealed in place
    std::size_t filled_ = 0;
    std::uint64_t counter_ = 0;
    bool finished_ = false;
    std::optional<Error> error_;
};

class Decryptor {
public:
    explicit Decryptor(std::vector<Identity> identities);

    Result<void> update(std::span<const unsigned char> ciphertext, const Sink& out);
    Result<void> finish(const Sink& out);

private:
    enum class Stage : std::uint8_t { header, nonce, payload, done };

    Result<void> step(std::span<const unsigned char> in, const Sink& out);
    Result<void> takeHeader(std::span<const unsigned char>& in);
    Result<void> readHeader();
    Result<void> openChunk(bool atEnd, const Sink& out);
    Result<void> failWith(Error error);

    Stage stage_ = Stage::header;
    std::vector<Identity> identities_;
    std::string header_;
    std::size_t lineStart_ = 0;
    FileKey fileKey_;  // from the header until the payload key is made, then wiped
    std::array<unsigned char, kPayloadNonceSize> nonce_{};
    std::size_t nonceFilled_ = 0;
    std::optional<Aead> aead_;
    std::vector<unsigned char> chunk_;  // one sealed chunk as read
    std::vector<unsigned char> plain_;  // its plaintext
    std::size_t filled_ = 0;
    std::uint64_t counter_ = 0;
    std::optional<Error> error_;
};

}  // namespace velkaro::age
