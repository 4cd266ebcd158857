// The text header of an age file: the version line, one stanza per recipient, and the line
// holding the HMAC-SHA-256 of everything before it. Reading is strict: one text for one header,
// so a header cannot be altered without the MAC noticing. Errors are one line starting with
// "age: " and never repeat header text.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "age/keys.h"
#include "age/primitives.h"
#include "sys/error.h"

namespace velkaro::age {

inline constexpr std::string_view kVersionLine = "age-encryption.org/v1";

struct Stanza {
    std::vector<std::string> args;  // the type first; each non-empty, printable ASCII without space
    std::vector<unsigned char> body;
};

struct Header {
    std::vector<Stanza> stanzas;          // one or more
    std::array<unsigned char, 32> mac{};  // as read from the "---" line
    std::size_t macedSize = 0;            // the length of the text the MAC covers (through "---")
};

// Parses `text`, which must be exactly a header: from the version line through the LF that ends
// the MAC line. Fails with "age: malformed header: line N: <why>" or
// "age: unsupported format version" for a version line other than v1.
Result<Header> parseHeader(std::string_view text);

// The header's text for `stanzas` (at least one), MAC line included, under `fileKey`.
Result<std::string> formatHeader(std::span<const Stanza> stanzas, const FileKey& fileKey);

// Checks the MAC of `header`, read from `text`, under `fileKey`: "age: header MAC mismatch".
Result<void> verifyHeaderMac(std::string_view text, const Header& header, const FileKey& fileKey);

// The X25519 stanza that gives `fileKey` to `recipient`, with a fresh ephemeral key.
Result<Stanza> wrapFileKey(const Recipient& recipient, const FileKey& fileKey);

// The file key, from the first identity (in order) that opens an X25519 stanza. Other stanza
// types are passed over, but an "scrypt" stanza must be the only one, and an X25519 stanza
// must be well formed. Errors: "age: no identity matches", "age: malformed X25519 stanza",
// "age: scrypt stanza mixed with other stanzas", "age: passphrase-encrypted files are not
// supported", "age: X25519 key agreement gave zero".
Result<FileKey> unwrapFileKey(std::span<const Stanza> stanzas, std::span<const Identity> identities);

}  // namespace velkaro::age
