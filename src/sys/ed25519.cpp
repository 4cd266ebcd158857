/*
 * Turns PEM text into Ed25519 key handles and back, and signs and checks messages with them
 * through OpenSSL's EVP interface. Keys come from generation or from parsers that refuse other key
 * types, so the later calls take the type for granted. PEM passes through a memory BIO in both
 * directions. OpenSSL objects are put into owning wrappers, so early returns free them.
 */
#include "sys/ed25519.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace velkaro {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The deleter also runs for a null pointer, which EVP_PKEY_free ignores, so a failed parse can be
// wrapped before it is checked.
std::shared_ptr<EVP_PKEY> owned(EVP_PKEY* key) {
    return {key, EVP_PKEY_free};
}

// A key file must never ask for a passphrase on the terminal: an encrypted one is refused.
int noPassphrase(char* /*buf*/, int /*size*/, int /*writing*/, void* /*data*/) {
    return 0;
}

bool isEd25519(const EVP_PKEY* key) {
    return key != nullptr && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
}

// Copies the text out because the pointer refers to the BIO's own buffer, which goes when the
// caller's BioPtr does.
Result<std::string> bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size < 0 || data == nullptr) return fail("ed25519: cannot write the key");
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Result<Ed25519PrivateKey> generateEd25519Key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) return fail("ed25519: key generation failed");
    return Ed25519PrivateKey{owned(key)};
}

Result<Ed25519PrivateKey> parseEd25519PrivateKey(std::string_view pem) {
    const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail("ed25519: out of memory");
    auto key = owned(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    // A failed read leaves entries in OpenSSL's per-thread error queue, where they could be
    // mistaken for the result of a later call.
    ERR_clear_error();
    // Catches both a null key from a failed read and a well-formed key of another type, such as
    // RSA.
    if (!isEd25519(key.get())) return fail("not an Ed25519 private key (PEM PRIVATE KEY)");
    return Ed25519PrivateKey{std::move(key)};
}

Result<Ed25519PublicKey> parseEd25519PublicKey(std::string_view pem) {
    const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return fail("ed25519: out of memory");
    auto key = owned(PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr));
    ERR_clear_error();
    if (!isEd25519(key.get())) return fail("not an Ed25519 public key (PEM PUBLIC KEY)");
    return Ed25519PublicKey{std::move(key)};
}

Result<std::string> privateKeyPem(const Ed25519PrivateKey& key) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the private key is written unencrypted and can be read back without a
    // passphrase.
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail("ed25519: cannot write the key");
    return bioText(bio.get());
}

Result<std::string> publicKeyPem(const Ed25519PublicKey& key) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.key.get()) != 1)
        return fail("ed25519: cannot write the key");
    return bioText(bio.get());
}

// Rebuilds the key from its 32 raw public bytes, so the result holds no private half and shares
// nothing with the input.
Result<Ed25519PublicKey> publicKeyOf(const Ed25519PrivateKey& key) {
    std::array<unsigned char, 32> raw{};
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.key.get(), raw.data(), &size) != 1 || size != raw.size())
        return fail("ed25519: cannot take the public key");
    EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    if (pub == nullptr) return fail("ed25519: cannot take the public key");
    return Ed25519PublicKey{owned(pub)};
}

Result<Ed25519Signature> signEd25519(const Ed25519PrivateKey& key, std::string_view message) {
    const MdCtxPtr ctx(EVP_MD_CTX_new());
    Ed25519Signature signature{};
    // Goes in as the room in the buffer and comes back as the number of bytes written, which must
    // again be 64.
    std::size_t size = signature.size();
    // Ed25519 signs the message itself (no digest beforehand), in one call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        size != signature.size()) {
        ERR_clear_error();
        return fail("ed25519: signing failed");
    }
    return signature;
}

bool verifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   std::span<const unsigned char> signature) {
    const MdCtxPtr ctx(EVP_MD_CTX_new());
    // The chain stops at the first failure, so a signature of the wrong length never reaches
    // OpenSSL. A failed setup and a wrong signature both yield false.
    const bool valid =
        ctx && signature.size() == kEd25519SignatureSize &&
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    ERR_clear_error();
    return valid;
}

}  // namespace velkaro
