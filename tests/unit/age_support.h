// What the age tests share: whole-buffer encryption and decryption through the streaming classes,
// fed in pieces of a chosen size, and byte-string helpers.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "age/keys.h"
#include "age/stream.h"
#include "sys/error.h"

namespace velkaro::testing {

inline std::span<const unsigned char> bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

inline age::Sink appendTo(std::string& out) {
    return [&out](std::span<const unsigned char> data) -> Result<void> {
        out.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    };
}

// Plaintext that differs from chunk to chunk, so that reordered chunks would show.
inline std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
    return text;
}

// Feeds `input` to `feed` in pieces of `piece` bytes (the last may be shorter).
template <class Feed>
Result<void> inPieces(std::string_view input, std::size_t piece, Feed feed) {
    do {
        const std::size_t n = std::min(piece, input.size());
        VELKARO_TRY(feed(bytes(input.substr(0, n))));
        input.remove_prefix(n);
    } while (!input.empty());
    return {};
}

inline Result<std::string> encrypt(std::span<const age::Recipient> recipients, std::string_view plaintext,
                                   std::size_t piece = 1 << 20) {
    age::Encryptor encryptor = VELKARO_TRY(age::Encryptor::create(recipients));
    std::string out;
    const age::Sink sink = appendTo(out);
    VELKARO_TRY(inPieces(plaintext, piece, [&](auto data) { return encryptor.update(data, sink); }));
    VELKARO_TRY(encryptor.finish(sink));
    return out;
}

inline Result<std::string> decrypt(std::vector<age::Identity> identities, std::string_view ciphertext,
                                   std::size_t piece = 1 << 20) {
    age::Decryptor decryptor(std::move(identities));
    std::string out;
    const age::Sink sink = appendTo(out);
    VELKARO_TRY(inPieces(ciphertext, piece, [&](auto data) { return decryptor.update(data, sink); }));
    VELKARO_TRY(decryptor.finish(sink));
    return out;
}

struct KeyPair {
    age::Identity identity;
    age::Recipient recipient;
};

inline KeyPair newKeyPair() {
    age::Identity identity = *age::generateIdentity();
    const age::Recipient recipient = *age::recipientOf(identity);
    return {identity, recipient};
}

}  // namespace velkaro::testing
