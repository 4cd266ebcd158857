// X25519 recipients ("age1...", Bech32 under "age") and identities ("AGE-SECRET-KEY-1...", Bech32
// under "AGE-SECRET-KEY-"), one at a time or as whole files the way the age tool reads them:
// one key per line, blank lines and lines starting with "#" ignored, white space around a key
// (a CR before LF among it) allowed. An error names the line, never its text: a recipients file
// may hold a secret key by mistake. Secret bytes are wiped when their Identity goes away.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "age/primitives.h"
#include "sys/error.h"

namespace velkaro::age {

struct Recipient {
    PublicKey publicKey{};
};

struct Identity {
    Secret<kKeySize> secretKey;
};

// "not an X25519 recipient (age1...)", or the Bech32 error.
Result<Recipient> parseRecipient(std::string_view text);

// "not an X25519 identity (AGE-SECRET-KEY-1...)", or the Bech32 error.
Result<Identity> parseIdentity(std::string_view text);

// Every recipient of the file's text, in order. Errors: "line N: <why>", or
// "no recipients found" for a file without any.
Result<std::vector<Recipient>> parseRecipients(std::string_view fileText);

// Every identity of the file's text, in order. Errors: "line N: <why>", or
// "no identities found" for a file without any.
Result<std::vector<Identity>> parseIdentities(std::string_view fileText);

std::string formatRecipient(const Recipient& recipient);  // "age1..." (lower case)
std::string formatIdentity(const Identity& identity);     // "AGE-SECRET-KEY-1..." (upper case)

Result<Recipient> recipientOf(const Identity& identity);

// A new identity from the random source.
Result<Identity> generateIdentity();

}  // namespace velkaro::age
