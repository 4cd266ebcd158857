/*
 * Parses and formats X25519 recipients and identities, singly or as whole key files. The
 * single-key parsers decode Bech32 and then check the human-readable part and the length; the file
 * parsers run them on each key line through forEachKeyLine, which adds the line number to an
 * error. Formatting goes back through the Bech32 encoder with the same two prefixes.
 */
#include "age/keys.h"

#include <algorithm>
#include <cstddef>

#include "age/bech32.h"

namespace velkaro::age {
namespace {

// Both in lower case, since decodeBech32 returns the human-readable part folded and encodeBech32
// expects it so.
constexpr std::string_view kRecipientHrp = "age";
constexpr std::string_view kIdentityHrp = "age-secret-key-";

// Returns a view into `line`, so no copy of a key is made; a line of nothing but space gives an
// empty view.
std::string_view trimmed(std::string_view line) {
    constexpr std::string_view kSpace = " \t\r";
    const std::size_t first = line.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return line.substr(first, line.find_last_not_of(kSpace) - first + 1);
}

// Calls `parse` on each key line of `text`; stops at the first error, which gets "line N: ".
template <class Parse>
Result<void> forEachKeyLine(std::string_view text, Parse parse) {
    std::size_t number = 0;
    while (!text.empty()) {
        // Blank and comment lines count too, so the number matches the one an editor shows.
        ++number;
        const std::size_t end = text.find('\n');
        // For a last line without LF `end` is npos, and substr takes all that is left.
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Tested after trimming, so an indented "#" also starts a comment.
        if (line.empty() || line.front() == '#') continue;
        if (Result<void> parsed = parse(line); !parsed)
            return fail("line " + std::to_string(number) + ": " + parsed.error().text);
    }
    return {};
}

}  // namespace

Result<Recipient> parseRecipient(std::string_view text) {
    const Bech32 decoded = VELKARO_TRY(decodeBech32(text));
    if (decoded.hrp != kRecipientHrp || decoded.data.size() != kKeySize)
        return fail("not an X25519 recipient (age1...)");
    Recipient recipient;
    std::ranges::copy(decoded.data, recipient.publicKey.begin());
    return recipient;
}

Result<Identity> parseIdentity(std::string_view text) {
    Bech32 decoded = VELKARO_TRY(decodeBech32(text));
    // The verdict is kept in a variable so that the decoded bytes are wiped on both outcomes
    // before returning.
    const bool valid = decoded.hrp == kIdentityHrp && decoded.data.size() == kKeySize;
    Identity identity;
    if (valid) std::ranges::copy(decoded.data, identity.secretKey.bytes.begin());
    wipe(decoded.data);
    if (!valid) return fail("not an X25519 identity (AGE-SECRET-KEY-1...)");
    return identity;
}

Result<std::vector<Recipient>> parseRecipients(std::string_view fileText) {
    std::vector<Recipient> recipients;
    // A parse error leaves the lambda as its result, and forEachKeyLine stops there; the keys
    // collected so far are dropped.
    VELKARO_TRY(forEachKeyLine(fileText, [&](std::string_view line) -> Result<void> {
        recipients.push_back(VELKARO_TRY(parseRecipient(line)));
        return {};
    }));
    if (recipients.empty()) return fail("no recipients found");
    return recipients;
}

Result<std::vector<Identity>> parseIdentities(std::string_view fileText) {
    std::vector<Identity> identities;
    VELKARO_TRY(forEachKeyLine(fileText, [&](std::string_view line) -> Result<void> {
        identities.push_back(VELKARO_TRY(parseIdentity(line)));
        return {};
    }));
    // A file of only comments and blank lines is an error, not an empty list.
    if (identities.empty()) return fail("no identities found");
    return identities;
}

std::string formatRecipient(const Recipient& recipient) {
    return encodeBech32(kRecipientHrp, recipient.publicKey);
}

std::string formatIdentity(const Identity& identity) {
    std::string text = encodeBech32(kIdentityHrp, identity.secretKey.bytes);
    // Upper case is applied after encoding because the checksum is defined over the lower-case
    // form; digits and "-" stay as they are.
    std::ranges::transform(text, text.begin(),
                           [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
    return text;
}

Result<Recipient> recipientOf(const Identity& identity) {
    return Recipient{VELKARO_TRY(x25519PublicKey(identity.secretKey))};
}

Result<Identity> generateIdentity() {
    Identity identity;
    // Random bytes need no further check: X25519 fixes the required bits of the scalar when it is
    // used.
    VELKARO_TRY(randomBytes(identity.secretKey.bytes));
    return identity;
}

}  // namespace velkaro::age
