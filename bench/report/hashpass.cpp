// The archive read-back of a backup run on its own: counts and hashes one file with
// countAndHash (32 KiB reads, SHA-256 from libcrypto), so that it can be timed against
// `openssl dgst -sha256` and `sha256sum` on the same file.
//   hashpass FILE    prints "<sha256 hex>  <bytes>"; exit status 1 on an error
#include <fcntl.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "sys/fs.h"
#include "sys/sha256.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: hashpass FILE\n", stderr);
        return 2;
    }
    const std::string path = argv[1];
    velkaro::initCrypto();
    auto fd = velkaro::openFile(path, O_RDONLY | O_CLOEXEC);
    if (!fd) {
        std::fprintf(stderr, "%s\n", fd.error().text.c_str());
        return 1;
    }
    auto result = velkaro::countAndHash(*fd, path);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().text.c_str());
        return 1;
    }
    for (const unsigned char byte : result->sha256)
        std::printf("%02x", byte);
    std::printf("  %" PRId64 "\n", result->bytes);
    return 0;
}
