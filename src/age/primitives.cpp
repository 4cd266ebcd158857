/*
 * Wraps the libcrypto calls for X25519, HKDF, HMAC, random bytes and ChaCha20-Poly1305 in
 * functions that report failure through their results. Apart from Aead, each call sets up its own
 * libcrypto objects and releases them before it returns. An Aead keeps one cipher context with the
 * key loaded by create; seal and open then supply only a nonce and a direction, so both change
 * that shared context and one object must not be used by two threads at once.
 */
#include "age/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <string>

namespace velkaro::age {
namespace {

// Lets unique_ptr release the key on each return path, early failures included.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The one place where the untyped pointer of an Aead is turned back into its libcrypto type.
EVP_CIPHER_CTX* cipherCtx(void* ctx) {
    return static_cast<EVP_CIPHER_CTX*>(ctx);
}

// libcrypto gives null for a raw key of the wrong length, which ends up as the set-up error here.
Result<Pkey> privateKey(const Secret<kKeySize>& secret) {
    Pkey key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.bytes.data(), secret.bytes.size()));
    if (!key) return fail("age: X25519 key set-up failed");
    return key;
}

}  // namespace

void wipe(std::span<unsigned char> bytes) {
    // Unlike a plain memset, this is not dropped by the optimizer when the memory is about to be
    // freed.
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

Result<void> randomBytes(std::span<unsigned char> out) {
    // RAND_bytes takes an int, so the size is tested before the cast could cut it short. Success
    // is exactly 1; failures may be 0 or negative.
    if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return fail("age: random source failed");
    return {};
}

Result<PublicKey> x25519PublicKey(const Secret<kKeySize>& secret) {
    const Pkey key = VELKARO_TRY(privateKey(secret));
    PublicKey pub{};
    // Goes in as the room available and comes back as the length written, hence the second check.
    std::size_t size = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &size) != 1 || size != pub.size())
        return fail("age: X25519 public key failed");
    return pub;
}

// Gives both sides the same value: the ephemeral secret with the recipient's key, or the
// recipient's secret with the ephemeral share. An all-zero result is refused, because it would be
// the same whatever our secret is.
Result<Secret<kKeySize>> x25519SharedSecret(const Secret<kKeySize>& secret, const PublicKey& peer) {
    const Pkey key = VELKARO_TRY(privateKey(secret));
    const Pkey peerKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    if (!peerKey) return fail("age: X25519 key set-up failed");
    const PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    Secret<kKeySize> shared;
    std::size_t size = shared.bytes.size();
    // The order is fixed: the context must be initialised before it takes a peer, and have the
    // peer before it can derive. The chain stops at the first failure.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) != 1)
        return fail("age: X25519 key agreement failed");
    // libcrypto itself refuses an all-zero result; either way the peer was of small order.
    if (EVP_PKEY_derive(ctx.get(), shared.bytes.data(), &size) != 1 || size != shared.bytes.size() ||
        std::ranges::all_of(shared.bytes, [](unsigned char b) { return b == 0; }))
        return fail("age: X25519 key agreement gave zero");
    return shared;
}

// Extracts from `ikm` and `salt` and expands with `info` to kKeySize bytes. The same inputs give
// the same key, so a reader can repeat the writer's derivation.
Result<Secret<kKeySize>> hkdfSha256(std::span<const unsigned char> ikm, std::span<const unsigned char> salt,
                                    std::string_view info) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so ours can go at once; freeing null
    // does nothing.
    EVP_KDF_free(kdf);
    if (ctx == nullptr) return fail("age: HKDF set-up failed");
    // The parameters only point at the inputs; libcrypto takes non-const pointers.
    std::string digest = "SHA256";
    std::string infoText(info);
    // An empty span may have a null data(). This buffer supplies a valid pointer while the size
    // passed stays 0, so its byte does not enter the salt.
    std::array<unsigned char, 1> emptySalt{};
    // The strings and buffers named here must outlive the derive call. A size of 0 for the digest
    // name makes libcrypto measure the string itself, and the end entry stops its scan of the
    // array.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ikm.data()),
                                          ikm.size()),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, salt.empty() ? emptySalt.data() : const_cast<unsigned char*>(salt.data()),
            salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, infoText.data(), infoText.size()),
        OSSL_PARAM_construct_end(),
    };
    Secret<kKeySize> out;
    const int ok = EVP_KDF_derive(ctx, out.bytes.data(), out.bytes.size(), params);
    // Freed before the result is looked at, so success and failure both release it.
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) return fail("age: HKDF failed");
    return out;
}

Result<std::array<unsigned char, 32>> hmacSha256(std::span<const unsigned char> key,
                                                 std::span<const unsigned char> data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    // As with the KDF, the context keeps the algorithm alive.
    EVP_MAC_free(mac);
    if (ctx == nullptr) return fail("age: HMAC set-up failed");
    std::string digest = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_end(),
    };
    std::array<unsigned char, 32> out{};
    std::size_t size = 0;
    // Each step runs only if the one before succeeded. EVP_MAC_final reports the length written,
    // and anything but 32 bytes counts as failure.
    const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &size, out.size()) == 1 && size == out.size();
    EVP_MAC_CTX_free(ctx);
    if (!ok) return fail("age: HMAC failed");
    return out;
}

// Called by the owning pointer when an Aead is destroyed; the context holds the key until then.
void Aead::Free::operator()(void* ctx) const {
    EVP_CIPHER_CTX_free(cipherCtx(ctx));
}

// Loads cipher and key without a nonce. The direction given here is provisional: seal and open
// each set their own.
Result<Aead> Aead::create(const Secret<kKeySize>& key) {
    Aead aead(EVP_CIPHER_CTX_new());
    if (!aead.ctx_ || EVP_CipherInit_ex(cipherCtx(aead.ctx_.get()), EVP_chacha20_poly1305(), nullptr,
                                        key.bytes.data(), nullptr, 1) != 1)
        return fail("age: ChaCha20-Poly1305 set-up failed");
    return aead;
}

// Replaces `data` by its ciphertext, which has the same length, and writes the tag separately. A
// nonce must not be used twice under one key: that would expose how the two plaintexts differ and
// allow tags to be forged.
Result<void> Aead::seal(const AeadNonce& nonce, std::span<unsigned char> data,
                        std::span<unsigned char, kTagSize> tag) {
    EVP_CIPHER_CTX* ctx = cipherCtx(ctx_.get());
    int len = 0;
    int finalLen = 0;
    // Null cipher and key keep those set by create and change only the nonce. The tag exists only
    // after EVP_CipherFinal_ex, so it has to be fetched last.
    if (data.size() > INT_MAX || EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
        EVP_CipherUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx, data.data() + len, &finalLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
        return fail("age: ChaCha20-Poly1305 encryption failed");
    return {};
}

// Returns false alike for a size mismatch, a libcrypto failure and a wrong tag. Plaintext is
// written to `out` before the tag is checked, so the caller must discard `out` when the result is
// false.
bool Aead::open(const AeadNonce& nonce, std::span<const unsigned char> in,
                std::span<const unsigned char, kTagSize> tag, std::span<unsigned char> out) {
    EVP_CIPHER_CTX* ctx = cipherCtx(ctx_.get());
    // The control call takes a non-const pointer, so it is handed a copy of the tag.
    std::array<unsigned char, kTagSize> expected{};
    std::ranges::copy(tag, expected.begin());
    int len = 0;
    int finalLen = 0;
    // The expected tag must be set before EVP_CipherFinal_ex, which is the step that compares it.
    // Sizes are tested first, so nothing is written when `out` does not fit.
    return in.size() == out.size() && in.size() <= INT_MAX &&
           EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), expected.data()) ==
               1 &&
           EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
           EVP_CipherFinal_ex(ctx, out.data() + len, &finalLen) == 1;
}

}  // namespace velkaro::age
