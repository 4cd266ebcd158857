// SHA-256 over a stream, through libcrypto (which runs on the CPU's SHA instructions where there
// are any), and the one pass that counts and hashes a file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sys/error.h"
#include "sys/fd.h"

struct evp_md_ctx_st;

namespace velkaro {

using Sha256 = std::array<unsigned char, 32>;

// Sets libcrypto up without reading any configuration file: our commands read none, and a
// configuration could take SHA-256 away. Must come before any other libcrypto call.
void initCrypto();

// SHA-256 of bytes that arrive in pieces (a download, an encrypted stream), counting them too.
class Sha256Stream {
public:
    Sha256Stream();
    void update(std::span<const unsigned char> bytes);
    void update(std::string_view bytes);
    [[nodiscard]] std::int64_t count() const { return count_; }
    // The lower-case hex digest of everything so far; call once. Error: "sha256: cannot hash".
    Result<std::string> hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
    bool ok_ = false;
    std::int64_t count_ = 0;
};

struct CountAndDigest {
    std::int64_t bytes = 0;
    Sha256 sha256{};
};

// The SHA-256 of bytes held in memory. Error: "sha256: cannot hash" when libcrypto fails.
Result<Sha256> sha256Of(std::string_view bytes);

// Reads `fd` from its current offset to the end in pieces of 32 KiB, counting and hashing every
// byte exactly once; the file is never held in memory. Errors: "read <path>: ..." and
// "sha256: cannot start digest" or "sha256: cannot hash" when libcrypto fails.
// `progress`, when given, is called with the count of bytes read after every piece. A pending
// stop request (sys/signals.h) ends the pass between two pieces with "terminated by signal N".
Result<CountAndDigest> countAndHash(const Fd& fd, const std::string& path,
                                    void (*progress)(void* context, std::int64_t bytes) = nullptr,
                                    void* context = nullptr);

}  // namespace velkaro
