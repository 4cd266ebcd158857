/*
 * Converts bytes to unpadded base64 text and back by shifting them through a 32-bit integer. The
 * encoder indexes the alphabet string and the decoder uses a table computed from that same string
 * at compile time, so the two directions cannot disagree. Nothing is kept between calls.
 */
#include "age/base64.h"

#include <array>
#include <cstdint>

namespace velkaro::age {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reverse of kAlphabet, -1 for bytes outside it. With 256 entries, a char cast to unsigned
// char needs no range check.
constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}();

}  // namespace

std::string encodeBase64(std::span<const unsigned char> data) {
    std::string text;
    // The exact length, 8 bits per byte over 6 per character, rounded up: 1 byte gives 2, 2 give
    // 3, 3 give 4.
    text.reserve((data.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    }
    const std::size_t rest = data.size() - i;
    // The byte 0x4D becomes 010011 and 01 plus four zero bits: "TQ".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
    }
    return text;
}

Result<std::vector<unsigned char>> decodeBase64(std::string_view text) {
    // A lone last character carries 6 bits, too few for a byte; without this test "A" would decode
    // to no bytes at all.
    if (text.size() % 4 == 1) return fail("invalid base64");
    std::vector<unsigned char> data;
    data.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const std::int8_t v = kValues[static_cast<unsigned char>(c)];
        if (v < 0) return fail("invalid base64");
        // Bits already used are never cleared; they shift out at the top of the unsigned value.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            data.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    // Canonical: the bits left over after the last whole byte are all zero.
    if ((acc & ((1U << bits) - 1)) != 0) return fail("invalid base64");
    return data;
}

}  // namespace velkaro::age
