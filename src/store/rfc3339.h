// RFC 3339 date-time reading for manifest times: "YYYY-MM-DDTHH:MM:SS", an optional fraction
// (a '.' and one or more digits; those after the ninth are ignored, not rounded), then "Z" or
// "+hh:mm" / "-hh:mm", and nothing else. Only upper-case T and Z. The day must exist in its
// month, hour <= 23, minute and second <= 59, offset hour <= 23 and offset minute <= 59.
#pragma once

#include <optional>
#include <string_view>

#include "sys/clock.h"

namespace velkaro {

// The instant the text denotes, with its offset applied; nullopt when it does not parse.
std::optional<Instant> parseRfc3339(std::string_view text);

}  // namespace velkaro
