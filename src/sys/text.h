// Byte-text helpers shared by the subsystems.
#pragma once

#include <string_view>
#include <vector>

namespace velkaro {

// True for the code points with the Unicode White_Space property (ASCII ones included).
bool isUnicodeSpace(char32_t c);

// `text` without white space at both ends: ASCII white space, and Unicode white space read as
// UTF-8. A byte that is not valid UTF-8 is never white space.
std::string_view trimSpace(std::string_view text);

// Fields between runs of white space, none empty. Only ASCII white space separates in pure
// ASCII text; in text with a byte >= 0x80, every Unicode white-space character does.
std::vector<std::string_view> splitFields(std::string_view text);

}  // namespace velkaro
