/*
 * Hashes through libcrypto's EVP calls in three shapes: a stream fed in pieces, one block in
 * memory, and a file read to its end. The stream keeps any failure in a flag, so its user learns
 * of it only when asking for the digest. Each context belongs to a unique_ptr, which frees it on
 * every return path.
 */
#include "sys/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "sys/fs.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// Large enough that system calls do not show, small enough to stay in the CPU's caches.
constexpr std::size_t kReadPiece = 32768;

struct DigestCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

void Sha256Stream::Free::operator()(evp_md_ctx_st* ctx) const {
    EVP_MD_CTX_free(ctx);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256Stream::update(std::span<const unsigned char> bytes) {
    // Once ok_ is false libcrypto is not called again, which also keeps a null ctx_ from being
    // used. The count goes on regardless.
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
    count_ += static_cast<std::int64_t>(bytes.size());
}

void Sha256Stream::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Result<std::string> Sha256Stream::hex() {
    Sha256 digest{};
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), nullptr) != 1)
        return fail("sha256: cannot hash");
    // The final call finishes the context, so a second hex() must fail instead of using it again.
    ok_ = false;
    return lowerHex(digest);
}

void initCrypto() {
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

Result<Sha256> sha256Of(std::string_view bytes) {
    Sha256 digest{};
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1)
        return fail("sha256: cannot hash");
    return digest;
}

Result<CountAndDigest> countAndHash(const Fd& fd, const std::string& path,
                                    void (*progress)(void* context, std::int64_t bytes), void* context) {
    const std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return fail("sha256: cannot start digest");
    std::vector<std::byte> piece(kReadPiece);
    CountAndDigest result;
    for (;;) {
        // Checked before each read, so a signal that arrives during a piece takes effect once that
        // piece is hashed and reported.
        VELKARO_TRY(checkTermination());
        const std::size_t n = VELKARO_TRY(readSome(fd, path, piece));
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), piece.data(), n) != 1) return fail("sha256: cannot hash");
        result.bytes += static_cast<std::int64_t>(n);
        if (progress != nullptr) progress(context, result.bytes);
    }
    if (EVP_DigestFinal_ex(ctx.get(), result.sha256.data(), nullptr) != 1) return fail("sha256: cannot hash");
    return result;
}

}  // namespace velkaro
