// The few cryptographic operations age is built from, each a thin layer over libcrypto
// (OpenSSL 3): random bytes, X25519, HKDF-SHA-256, HMAC-SHA-256 and ChaCha20-Poly1305.
// Secret bytes live in Secret<N>, which wipes them when it goes away. Failures of libcrypto
// come back as one error naming the operation ("age: <operation> failed"); no key material is
// ever part of an error. libcrypto is expected to be set up first (sys/sha256.h initCrypto).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "sys/error.h"

namespace velkaro::age {

inline constexpr std::size_t kFileKeySize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;

// Overwrites memory in a way the compiler may not drop.
void wipe(std::span<unsigned char> bytes);

template <std::size_t N>
struct Secret {
    std::array<unsigned char, N> bytes{};

    Secret() = default;
    Secret(const Secret&) = default;
    Secret& operator=(const Secret&) = default;
    ~Secret() { wipe(bytes); }
};

using FileKey = Secret<kFileKeySize>;
using PublicKey = std::array<unsigned char, kKeySize>;
using AeadNonce = std::array<unsigned char, kAeadNonceSize>;

Result<void> randomBytes(std::span<unsigned char> out);

// X25519(secret, basepoint).
Result<PublicKey> x25519PublicKey(const Secret<kKeySize>& secret);

// X25519(secret, peer). A result of all zero bytes (a peer of small order) is an error:
// "age: X25519 key agreement gave zero".
Result<Secret<kKeySize>> x25519SharedSecret(const Secret<kKeySize>& secret, const PublicKey& peer);

// HKDF-SHA-256 with 32 bytes of output.
Result<Secret<kKeySize>> hkdfSha256(std::span<const unsigned char> ikm, std::span<const unsigned char> salt,
                                    std::string_view info);

Result<std::array<unsigned char, 32>> hmacSha256(std::span<const unsigned char> key,
                                                 std::span<const unsigned char> data);

// ChaCha20-Poly1305 under one key, reusable for many messages: the context is set up once and
// each message only changes the nonce. Messages here carry no associated data.
class Aead {
public:
    static Result<Aead> create(const Secret<kKeySize>& key);

    // Encrypts `data` in place and writes the tag.
    Result<void> seal(const AeadNonce& nonce, std::span<unsigned char> data,
                      std::span<unsigned char, kTagSize> tag);

    // Decrypts `in` into `out` (same size; may be the same memory) when `tag` authenticates it;
    // returns false otherwise, and then what `out` holds is meaningless.
    bool open(const AeadNonce& nonce, std::span<const unsigned char> in,
              std::span<const unsigned char, kTagSize> tag, std::span<unsigned char> out);

private:
    struct Free {
        void operator()(void* ctx) const;
    };
    explicit Aead(void* ctx) : ctx_(ctx) {}
    std::unique_ptr<void, Free> ctx_;  // EVP_CIPHER_CTX, which wipes the key when freed
};

}  // namespace velkaro::age
