/*
 * Reads the date and time at fixed positions, then moves a cursor through the optional fraction
 * and the required zone, and converts the fields to a UTC instant. The helpers check bounds
 * themselves, so a text that is too short just fails to match. Ranges are checked before the
 * conversion, since toEpochSeconds does not check them.
 */
#include "store/rfc3339.h"

#include "sys/text.h"

namespace velkaro {
namespace {

// The `n` digits at text[pos..]; false unless all are digits.
bool digitsAt(std::string_view text, std::size_t pos, std::size_t n, unsigned& value) {
    if (pos + n > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!isAsciiDigit(text[i])) return false;
        // At most four digits are asked for here, so the value stays within 9999 and cannot
        // overflow.
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

bool charAt(std::string_view text, std::size_t pos, char c) {
    return pos < text.size() && text[pos] == c;
}

}  // namespace

std::optional<Instant> parseRfc3339(std::string_view text) {
    unsigned year = 0;
    CivilTime c;
    if (!digitsAt(text, 0, 4, year) || !charAt(text, 4, '-') || !digitsAt(text, 5, 2, c.month) ||
        !charAt(text, 7, '-') || !digitsAt(text, 8, 2, c.day) || !charAt(text, 10, 'T') ||
        !digitsAt(text, 11, 2, c.hour) || !charAt(text, 13, ':') || !digitsAt(text, 14, 2, c.minute) ||
        !charAt(text, 16, ':') || !digitsAt(text, 17, 2, c.second))
        return std::nullopt;
    c.year = static_cast<int>(year);
    if (!isValidDate(c.year, c.month, c.day) || c.hour > 23 || c.minute > 59 || c.second > 59)
        return std::nullopt;

    std::size_t pos = 19;
    std::int32_t nanos = 0;
    if (charAt(text, pos, '.')) {
        ++pos;
        const std::size_t first = pos;
        // The first digit is worth 100,000,000 ns: .25 gives 200,000,000 + 50,000,000, and nine
        // nines still fit 32 bits.
        int scale = 100'000'000;
        for (; pos < text.size() && isAsciiDigit(text[pos]); ++pos) {
            nanos += (text[pos] - '0') * scale;
            scale /= 10;  // 0 from the tenth digit on: the rest counts for nothing
        }
        if (pos == first) return std::nullopt;
    }

    std::int64_t offset = 0;
    if (charAt(text, pos, 'Z')) {
        ++pos;
    } else if (charAt(text, pos, '+') || charAt(text, pos, '-')) {
        const bool ahead = text[pos] == '+';
        unsigned oh = 0;
        unsigned om = 0;
        if (!digitsAt(text, pos + 1, 2, oh) || !charAt(text, pos + 3, ':') ||
            !digitsAt(text, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // -05:30 gives -19,800 s, which the subtraction below adds to the local time.
        offset = (ahead ? 1 : -1) * (oh * 3'600LL + om * 60LL);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Leftover characters, such as a space after Z, reject the whole text.
    if (pos != text.size()) return std::nullopt;
    // Local time minus its offset is UTC: 10:00+02:00 is 08:00Z.
    return Instant{toEpochSeconds(c) - offset, nanos};
}

}  // namespace velkaro
