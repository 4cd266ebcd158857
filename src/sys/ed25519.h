// Ed25519 signatures through libcrypto (EVP_PKEY_ED25519), and their keys as PEM text: a private
// key as PKCS#8 ("PRIVATE KEY"), a public key as SubjectPublicKeyInfo ("PUBLIC KEY"), the forms
// that `openssl genpkey -algorithm ed25519` and `openssl pkey -pubout` write. A key text never
// appears in an error. Keys are immutable and cheap to copy (shared).
#pragma once

#include <openssl/types.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace velkaro {

constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519Signature = std::array<unsigned char, kEd25519SignatureSize>;

struct Ed25519PublicKey {
    std::shared_ptr<EVP_PKEY> key;
};

struct Ed25519PrivateKey {
    std::shared_ptr<EVP_PKEY> key;
};

// A new key from libcrypto's random source.
Result<Ed25519PrivateKey> generateEd25519Key();

// Errors: "not an Ed25519 private key (PEM PRIVATE KEY)", "not an Ed25519 public key (PEM PUBLIC KEY)".
Result<Ed25519PrivateKey> parseEd25519PrivateKey(std::string_view pem);
Result<Ed25519PublicKey> parseEd25519PublicKey(std::string_view pem);

Result<std::string> privateKeyPem(const Ed25519PrivateKey& key);
Result<std::string> publicKeyPem(const Ed25519PublicKey& key);
Result<Ed25519PublicKey> publicKeyOf(const Ed25519PrivateKey& key);

Result<Ed25519Signature> signEd25519(const Ed25519PrivateKey& key, std::string_view message);

// True only for a signature of exactly `message` by the key's holder.
bool verifyEd25519(const Ed25519PublicKey& key, std::string_view message,
                   std::span<const unsigned char> signature);

}  // namespace velkaro
