// Feeds arbitrary bytes to the RFC 3339 reader and traps when an accepted text does not mean
// what its digits say, or does not read back from a canonical form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/manifest.h"
#include "store/rfc3339.h"

namespace {

using velkaro::Instant;
using velkaro::parseRfc3339;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int twoDigits(std::string_view s, std::size_t at) {
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<Instant> t = parseRfc3339(text);
    if (!t) return 0;

    check(t->nanos >= 0 && t->nanos < 1'000'000'000);
    check(text.size() >= 20 && text[10] == 'T');
    check(!parseRfc3339(text + "0") && !parseRfc3339(text + "Z") && !parseRfc3339(" " + text));

    // The fraction, from its digits: the first nine count, the rest are cut.
    std::int32_t nanos = 0;
    std::size_t pos = 19;
    if (text[pos] == '.') {
        int scale = 100'000'000;
        for (++pos; isDigit(text[pos]); ++pos, scale /= 10)
            nanos += (text[pos] - '0') * scale;
    }
    check(t->nanos == nanos);

    const std::string_view zone = std::string_view(text).substr(pos);
    const std::string local = text.substr(0, 19);
    if (zone == "Z") {
        // Whole seconds format back as they were written; nine fraction digits read back.
        check(velkaro::formatCreatedAt(*t) == local + "Z");
        char frac[16];
        (void)std::snprintf(frac, sizeof frac, ".%09dZ", t->nanos);
        check(parseRfc3339(local + frac) == t);
    } else {
        check(zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':');
        // An offset moves the instant by exactly its size, against the same local time in UTC.
        const std::optional<Instant> utc = parseRfc3339(local + "Z");
        const std::int64_t offset =
            (twoDigits(zone, 1) * std::int64_t{3600} + twoDigits(zone, 4) * std::int64_t{60}) *
            (zone[0] == '+' ? 1 : -1);
        check(utc && t->seconds == utc->seconds - offset);
    }
    return 0;
}
