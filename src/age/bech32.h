// Bech32 (the checksummed base-32 text of age keys): a human-readable part, the separator "1",
// the data in 5-bit groups and a six-character checksum. Unlike its original use there is no
// length limit. Hand-written: libcrypto has no Bech32.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace velkaro::age {

struct Bech32 {
    std::string hrp;                  // the human-readable part, in lower case
    std::vector<unsigned char> data;  // the 8-bit bytes the 5-bit groups carry
};

// The lower-case text of `data` under `hrp` (given in lower case).
std::string encodeBech32(std::string_view hrp, std::span<const unsigned char> data);

// Accepts all-lower-case or all-upper-case text. Errors never repeat the text, which may be a
// secret key: "mixed case", "no separator", "invalid character", "invalid padding",
// "invalid checksum" (each after "invalid Bech32: ").
Result<Bech32> decodeBech32(std::string_view text);

}  // namespace velkaro::age
