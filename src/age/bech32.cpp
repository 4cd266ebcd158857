/*
 * Turns bytes into checksummed Bech32 text and back. Both directions regroup bits between 8 and 5
 * per unit, and both run the human-readable part and the groups through the same expansion and
 * checksum. The encoder picks the six checksum groups so that the checksum of the finished text is
 * 1, and the decoder accepts only that result. Buffers are reserved at full size up front, because
 * a vector that grew would leave an unwiped copy of its content behind.
 */
#include "age/bech32.h"

#include <array>
#include <cstdint>

#include "age/primitives.h"

namespace velkaro::age {
namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The reverse of kCharset, -1 for the characters it lacks: "1", "b", "i", "o" and everything that
// is not a lower-case letter or digit.
constexpr std::array<std::int8_t, 128> kValues = [] {
    std::array<std::int8_t, 128> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kCharset.size(); ++i)
        values[static_cast<unsigned char>(kCharset[i])] = static_cast<std::int8_t>(i);
    return values;
}();

// The remainder of a polynomial division over 5-bit symbols, held in 30 bits. Each step shifts one
// symbol in and, for each set bit of the symbol that drops out at the top, folds in the matching
// generator word.
std::uint32_t polymod(std::span<const unsigned char> values) {
    constexpr std::array<std::uint32_t, 5> kGenerator = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                         0x2a1462b3};
    std::uint32_t chk = 1;
    for (const unsigned char v : values) {
        const std::uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (std::size_t i = 0; i < kGenerator.size(); ++i)
            if (((top >> i) & 1) != 0) chk ^= kGenerator[i];
    }
    return chk;
}

// The human-readable part expanded as the checksum covers it, followed by the 5-bit data.
std::vector<unsigned char> checksummed(std::string_view hrp, std::span<const unsigned char> groups) {
    std::vector<unsigned char> values;
    // The 6 spare places let encodeBech32 append its zeros without a reallocation.
    values.reserve(hrp.size() * 2 + 1 + groups.size() + 6);
    // High bits of each character, a zero, then the low five bits: "age" becomes 3 3 3 0 1 7 5.
    for (const char c : hrp)
        values.push_back(static_cast<unsigned char>(c) >> 5);
    values.push_back(0);
    for (const char c : hrp)
        values.push_back(static_cast<unsigned char>(c) & 31);
    values.insert(values.end(), groups.begin(), groups.end());
    return values;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string encodeBech32(std::string_view hrp, std::span<const unsigned char> data) {
    std::vector<unsigned char> groups;
    groups.reserve(data.size() * 8 / 5 + 1);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const unsigned char byte : data) {
        acc = (acc << 8) | byte;
        bits += 8;
        // A loop, since one byte can complete two groups: 4 bits left over plus 8 make 12.
        while (bits >= 5) {
            bits -= 5;
            groups.push_back(static_cast<unsigned char>((acc >> bits) & 31));
        }
    }
    // The last bits are padded with zeros on the right. 32 bytes are 256 bits: 51 full groups and
    // 1 bit, which becomes the top bit of group 52.
    if (bits > 0) groups.push_back(static_cast<unsigned char>((acc << (5 - bits)) & 31));

    std::vector<unsigned char> values = checksummed(hrp, groups);
    // Six zeros hold the place of the checksum. The XOR with 1 makes polymod over the complete
    // text come out as 1, as decodeBech32 expects.
    values.insert(values.end(), 6, 0);
    const std::uint32_t mod = polymod(values) ^ 1;
    std::string text(hrp);
    text += '1';
    for (const unsigned char g : groups)
        text += kCharset[g];
    for (int i = 0; i < 6; ++i)
        text += kCharset[(mod >> (5 * (5 - i))) & 31];
    // Identities pass through here: the caller owns the text, the copies on the way are wiped.
    wipe(values);
    wipe(groups);
    return text;
}

Result<Bech32> decodeBech32(std::string_view text) {
    bool hasLower = false;
    bool hasUpper = false;
    for (const char c : text) {
        // This also keeps the characters within 7 bits, so the mask at the table lookup below
        // changes none of them.
        if (c < 33 || c > 126) return fail("invalid Bech32: invalid character");
        hasLower = hasLower || (c >= 'a' && c <= 'z');
        hasUpper = hasUpper || (c >= 'A' && c <= 'Z');
    }
    if (hasLower && hasUpper) return fail("invalid Bech32: mixed case");
    // The last "1" is the separator: the human-readable part may contain that character, the data
    // part cannot.
    const std::size_t sep = text.rfind('1');
    if (sep == std::string_view::npos || sep == 0 || text.size() - sep - 1 < 6)
        return fail("invalid Bech32: no separator");

    Bech32 result;
    result.hrp.reserve(sep);
    // The checksum covers the lower-case form, so upper-case text has to be folded before it is
    // verified.
    for (const char c : text.substr(0, sep))
        result.hrp += lower(c);
    std::vector<unsigned char> groups;
    groups.reserve(text.size() - sep - 1);
    for (const char c : text.substr(sep + 1)) {
        const std::int8_t v = kValues[static_cast<unsigned char>(lower(c)) & 127];
        if (v < 0) return fail("invalid Bech32: invalid character");
        groups.push_back(static_cast<unsigned char>(v));
    }
    // Secret keys pass through here: every copy of their groups is wiped.
    std::vector<unsigned char> values = checksummed(result.hrp, groups);
    const bool valid = polymod(values) == 1;
    wipe(values);
    if (!valid) {
        wipe(groups);
        return fail("invalid Bech32: invalid checksum");
    }
    // At least six groups are there: the separator check has counted them.
    groups.resize(groups.size() - 6);

    // 52 groups hold 260 bits: 32 bytes and 4 bits of padding. Three groups hold 15 bits: one byte
    // and 7 left over, so the last group is superfluous and the text is refused.
    std::uint32_t acc = 0;
    int bits = 0;
    result.data.reserve(groups.size() * 5 / 8);
    for (const unsigned char g : groups) {
        acc = (acc << 5) | g;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            result.data.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    wipe(groups);
    // Whole bytes only: fewer than 5 bits of padding, all zero.
    if (bits >= 5 || (acc & ((1U << bits) - 1)) != 0) {
        wipe(result.data);
        return fail("invalid Bech32: invalid padding");
    }
    return result;
}

}  // namespace velkaro::age
