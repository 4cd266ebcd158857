/*
 * Reads and writes the text header of an age file and moves the file key in and out of its
 * stanzas. When writing, wrapFileKey seals the file key to one recipient as a stanza, and
 * formatHeader lays out the stanzas and appends a MAC keyed from that same file key. When reading,
 * parseHeader checks only the form; unwrapFileKey must then recover the file key, because
 * verifyHeaderMac needs it to check the text. Until that last step succeeds, the stanzas are
 * unauthenticated input.
 */
#include "age/header.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "age/base64.h"

namespace velkaro::age {
namespace {

constexpr std::size_t kColumns = 64;
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
constexpr std::string_view kMacInfo = "header";

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool isArgument(std::string_view arg) {
    return !arg.empty() && std::ranges::all_of(arg, [](char c) { return c >= 33 && c <= 126; });
}

// Splits `text` into lines, each without its LF; the text ends with LF.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    bool next(std::string_view& line) {
        if (pos_ >= text_.size()) return false;
        const std::size_t end = text_.find('\n', pos_);
        // A last line without LF counts as no line, and a failed call leaves `line`, start() and
        // number() as they were.
        if (end == std::string_view::npos) return false;
        start_ = pos_;
        line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        ++number_;
        return true;
    }
    [[nodiscard]] std::size_t number() const { return number_; }
    [[nodiscard]] std::size_t start() const { return start_; }
    [[nodiscard]] bool atEnd() const { return pos_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t start_ = 0;
    std::size_t number_ = 0;
};

std::unexpected<Error> malformed(const Lines& lines, std::string_view why) {
    return fail("age: malformed header: line " + std::to_string(lines.number()) + ": " + std::string(why));
}

Result<Secret<kKeySize>> macKey(const FileKey& fileKey) {
    return hkdfSha256(fileKey.bytes, {}, kMacInfo);
}

Result<Secret<kKeySize>> x25519WrapKey(const Secret<kKeySize>& shared, const PublicKey& share,
                                       const PublicKey& recipient) {
    std::array<unsigned char, 2 * kKeySize> salt{};
    // Wrapping and unwrapping must build the same salt, share first and recipient second, or they
    // derive different keys and the stanza does not open.
    std::ranges::copy(share, salt.begin());
    std::ranges::copy(recipient, salt.begin() + kKeySize);
    return hkdfSha256(shared.bytes, salt, kX25519Info);
}

}  // namespace

Result<Header> parseHeader(std::string_view text) {
    Lines lines(text);
    std::string_view line;
    if (!lines.next(line)) return malformed(lines, "no version line");
    if (line != kVersionLine) {
        if (line.starts_with("age-encryption.org/")) return fail("age: unsupported format version");
        return malformed(lines, "not an age version line");
    }

    Header header;
    bool more = lines.next(line);
    while (more && line.starts_with("->")) {
        if (!line.starts_with("-> ")) return malformed(lines, "stanza without arguments");
        Stanza stanza;
        std::string_view rest = line.substr(3);
        while (true) {
            const std::size_t space = rest.find(' ');
            // Two spaces in a row, or one at the end, yield an empty argument, which is refused. A
            // parsed stanza thus has at least one argument, and unwrapFileKey relies on that when
            // it reads the type with front().
            const std::string_view arg = rest.substr(0, space);
            if (!isArgument(arg)) return malformed(lines, "invalid stanza argument");
            stanza.args.emplace_back(arg);
            if (space == std::string_view::npos) break;
            rest = rest.substr(space + 1);
        }
        // The body: full 64-column lines, then one shorter line (maybe empty).
        std::string body;
        while (true) {
            if (!lines.next(line)) return malformed(lines, "stanza body not ended");
            if (line.size() > kColumns) return malformed(lines, "stanza body line too long");
            if (!std::ranges::all_of(line, isBase64Char)) return malformed(lines, "invalid stanza body");
            body += line;
            // A full line never ends the body: 64 characters, which carry 48 bytes, need an empty
            // line after them, or the next stanza or MAC line is taken as body text and refused
            // for its "-".
            if (line.size() < kColumns) break;
        }
        Result<std::vector<unsigned char>> decoded = decodeBase64(body);
        if (!decoded) return malformed(lines, "invalid stanza body");
        stanza.body = std::move(*decoded);
        header.stanzas.push_back(std::move(stanza));
        more = lines.next(line);
    }
    if (!more) return malformed(lines, "no MAC line");
    if (header.stanzas.empty()) return malformed(lines, "no recipient stanza");
    if (!line.starts_with("--- ")) return malformed(lines, "expected a stanza or the MAC line");
    Result<std::vector<unsigned char>> mac = decodeBase64(line.substr(4));
    if (!mac || mac->size() != header.mac.size()) return malformed(lines, "invalid MAC");
    if (!lines.atEnd())
        return fail("age: malformed header: line " + std::to_string(lines.number() + 1) +
                    ": text after the MAC line");
    std::ranges::copy(*mac, header.mac.begin());
    // start() is the offset of the MAC line, and the 3 adds its dashes but not the space. If that
    // line starts at offset 150, the MAC covers the first 153 bytes, the same span formatHeader
    // has written when it computes the MAC.
    header.macedSize = lines.start() + 3;
    return header;
}

Result<std::string> formatHeader(std::span<const Stanza> stanzas, const FileKey& fileKey) {
    std::string text(kVersionLine);
    text += '\n';
    for (const Stanza& stanza : stanzas) {
        text += "->";
        for (const std::string& arg : stanza.args) {
            text += ' ';
            text += arg;
        }
        text += '\n';
        const std::string body = encodeBase64(stanza.body);
        // Always ends with a line shorter than 64 columns, which is empty for a body of 48n bytes.
        for (std::size_t pos = 0;; pos += kColumns) {
            // For 48 body bytes the text has 64 characters: the first pass writes them all, and 64
            // - 0 is not below 64, so a second pass at pos 64 writes an empty line and stops.
            // substr accepts a pos equal to the size.
            text += body.substr(pos, kColumns);
            text += '\n';
            if (body.size() - pos < kColumns) break;
        }
    }
    text += "---";
    const Secret<kKeySize> key = VELKARO_TRY(macKey(fileKey));
    const std::array<unsigned char, 32> mac = VELKARO_TRY(
        hmacSha256(key.bytes, {reinterpret_cast<const unsigned char*>(text.data()), text.size()}));
    text += ' ';
    text += encodeBase64(mac);
    text += '\n';
    return text;
}

// `text` must be the text parseHeader read, since macedSize is an offset into it.
Result<void> verifyHeaderMac(std::string_view text, const Header& header, const FileKey& fileKey) {
    const Secret<kKeySize> key = VELKARO_TRY(macKey(fileKey));
    const std::array<unsigned char, 32> mac = VELKARO_TRY(
        hmacSha256(key.bytes, {reinterpret_cast<const unsigned char*>(text.data()), header.macedSize}));
    if (CRYPTO_memcmp(mac.data(), header.mac.data(), mac.size()) != 0)
        return fail("age: header MAC mismatch");
    return {};
}

Result<Stanza> wrapFileKey(const Recipient& recipient, const FileKey& fileKey) {
    // A fresh ephemeral key on each call gives each stanza its own wrapping key, which is what
    // permits the fixed nonce below.
    Secret<kKeySize> ephemeral;
    VELKARO_TRY(randomBytes(ephemeral.bytes));
    const PublicKey share = VELKARO_TRY(x25519PublicKey(ephemeral));
    const Secret<kKeySize> shared = VELKARO_TRY(x25519SharedSecret(ephemeral, recipient.publicKey));
    const Secret<kKeySize> wrapKey = VELKARO_TRY(x25519WrapKey(shared, share, recipient.publicKey));
    Aead aead = VELKARO_TRY(Aead::create(wrapKey));
    Stanza stanza{{"X25519", encodeBase64(share)}, {}};
    stanza.body.assign(fileKey.bytes.begin(), fileKey.bytes.end());
    stanza.body.resize(kFileKeySize + kTagSize);
    // Taken after the resize, which may move the buffer. The key is then encrypted in place, and
    // the tag fills the bytes the resize added.
    const std::span<unsigned char> body(stanza.body);
    VELKARO_TRY(aead.seal(AeadNonce{}, body.first(kFileKeySize), body.subspan<kFileKeySize, kTagSize>()));
    return stanza;
}

Result<FileKey> unwrapFileKey(std::span<const Stanza> stanzas, std::span<const Identity> identities) {
    struct Share {
        PublicKey share;
        const std::vector<unsigned char>* body;
    };
    // The X25519 stanzas are all checked before an identity is tried, so one malformed stanza
    // fails the header even if another would open.
    std::vector<Share> shares;
    for (const Stanza& stanza : stanzas) {
        const std::string_view type = stanza.args.front();
        if (type == "scrypt") {
            if (stanzas.size() > 1) return fail("age: scrypt stanza mixed with other stanzas");
            return fail("age: passphrase-encrypted files are not supported");
        }
        // Other types are skipped, not refused, since a later stanza may still match.
        if (type != "X25519") continue;
        if (stanza.args.size() != 2) return fail("age: malformed X25519 stanza");
        Result<std::vector<unsigned char>> share = decodeBase64(stanza.args[1]);
        if (!share || share->size() != kKeySize || stanza.body.size() != kFileKeySize + kTagSize)
            return fail("age: malformed X25519 stanza");
        shares.push_back({{}, &stanza.body});
        std::ranges::copy(*share, shares.back().share.begin());
    }
    for (const Identity& identity : identities) {
        const PublicKey self = VELKARO_TRY(x25519PublicKey(identity.secretKey));
        for (const Share& s : shares) {
            const Secret<kKeySize> shared = VELKARO_TRY(x25519SharedSecret(identity.secretKey, s.share));
            const Secret<kKeySize> wrapKey = VELKARO_TRY(x25519WrapKey(shared, s.share, self));
            Aead aead = VELKARO_TRY(Aead::create(wrapKey));
            FileKey fileKey;
            const std::span<const unsigned char> body(*s.body);
            // A failed open is no error here: the stanza may be meant for another recipient, so
            // the next pair is tried. The size check above makes both subspans fit.
            if (aead.open(AeadNonce{}, body.first(kFileKeySize), body.subspan<kFileKeySize, kTagSize>(),
                          fileKey.bytes))
                return fileKey;
        }
    }
    return fail(ErrorKind::noIdentity, "age: no identity matches");
}

}  // namespace velkaro::age
