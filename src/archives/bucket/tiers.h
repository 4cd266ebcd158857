// The store's retention decision: for each copy the rules that keep it, none meaning it expires.
// One pure function, so that push deletes exactly what list --remote says it would.
//
// A copy is kept while any rule keeps it: one of the `kept` newest ("newest"); younger than the
// days, or dated after now ("days"); or by a tier, which keeps the newest copy of each of its last
// N periods that hold a copy (UTC days, ISO weeks from Monday, calendar months, years), counted
// back from the newest copy, so that a host that stopped backing up keeps its tiers whole. A copy
// dated after now takes no newest's or tier's place: a clock once set ahead pushes no real copy
// out. Equal instants are ordered by name, as in the directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/remote_settings.h"
#include "store/catalogue.h"
#include "sys/clock.h"

namespace velkaro {

enum class KeepRule : std::uint8_t { newest, days, daily, weekly, monthly, yearly };
inline constexpr std::size_t kKeepRules = 6;

// A set of KeepRule, a bit each; 0 is none.
using KeepRules = std::uint8_t;
constexpr KeepRules ruleBit(KeepRule r) {
    return static_cast<KeepRules>(1U << static_cast<unsigned>(r));
}
constexpr KeepRule tierRule(Tier t) {
    return static_cast<KeepRule>(static_cast<unsigned>(KeepRule::daily) + static_cast<unsigned>(t));
}

// "newest", "days", "daily", "weekly", "monthly", "yearly".
std::string_view keepRuleName(KeepRule r);

struct KeepDecision {
    KeepRules rules = 0;  // none: it expires
    // The latest end of a tier's keep (tierKeepEnd) among the tiers that keep this copy for a
    // period that a newer copy's period follows, so that no later copy of it can take its place.
    // None when no tier keeps it so: a copy of the newest period is one of the newest anyway.
    std::optional<Instant> tierEnd;
};

// The decision for every candidate, in the candidates' order, as of `now`.
std::vector<KeepDecision> decideKeep(std::span<const RetentionCandidate> candidates, const Instant& now,
                                     const RetentionRule& rule, int kept = 2);

// When a tier of `count` periods gives up the copy created at `created` at the earliest: the start
// of the period `count` periods after its own, when every period holds a copy from then on.
Instant tierKeepEnd(Tier tier, const Instant& created, int count);

}  // namespace velkaro
