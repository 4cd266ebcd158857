// Base64 as age headers use it: the standard alphabet without "=" padding. Encoding is always
// canonical; decoding accepts only the canonical form, so one value has exactly one text.
// Hand-written: libcrypto's decoder accepts padding, white space and non-zero trailing bits.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace velkaro::age {

std::string encodeBase64(std::span<const unsigned char> data);

// Fails with "invalid base64" (the text is never repeated: it may be part of a secret) on any
// character outside the alphabet, "=" padding, a length of 4n+1, or unused bits that are not 0.
Result<std::vector<unsigned char>> decodeBase64(std::string_view text);

}  // namespace velkaro::age
