/*
 * Turns each copy's creation time into integer period numbers and marks the retention rules that
 * keep it. decideKeep sets future-dated copies aside and sorts the others newest first, then walks
 * that order once for count and age and again for each active tier. Results go through the
 * original index, so sorting never disturbs the output order. periodStart must stay the exact
 * inverse of periodOf, or tier ends fall on wrong days.
 */
#include "archives/bucket/tiers.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velkaro {
namespace {

constexpr std::int64_t kDay = 86'400;

// Rounds down, where plain division rounds toward zero: -1 over 7 gives -1, so times before 1970
// get their own periods.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The period of `t` in a tier, as a number that grows by one from each period to the next.
std::int64_t periodOf(Tier tier, const Instant& t) {
    const std::int64_t day = floorDiv(t.seconds, kDay);
    switch (tier) {
        case Tier::daily: return day;
        case Tier::weekly: return floorDiv(day + 3, 7);  // 1970-01-01 was a Thursday: weeks from Monday
        case Tier::monthly: {
            const CivilTime c = toCivilUtc(t);
            return std::int64_t{c.year} * 12 + c.month - 1;
        }
        case Tier::yearly: return toCivilUtc(t).year;
    }
    return day;
}

// The first second of period `p` of a tier.
Instant periodStart(Tier tier, std::int64_t p) {
    switch (tier) {
        case Tier::daily: return {p * kDay, 0};
        // Undoes the shift of 3: week 1 starts on day 4, Monday 1970-01-05.
        case Tier::weekly: return {(p * 7 - 3) * kDay, 0};
        case Tier::monthly:
            // Month numbers count from year 0: 23651 gives year 1970 and remainder 11, hence month
            // 12.
            return {toEpochSeconds({.year = static_cast<int>(floorDiv(p, 12)),
                                    .month = static_cast<unsigned>(p - floorDiv(p, 12) * 12 + 1)}),
                    0};
        case Tier::yearly: return {toEpochSeconds({.year = static_cast<int>(p)}), 0};
    }
    return {};
}

}  // namespace

std::string_view keepRuleName(KeepRule r) {
    // Indexed by the enum's value, so the order must follow KeepRule.
    constexpr std::array<std::string_view, kKeepRules> kNames = {"newest", "days",    "daily",
                                                                 "weekly", "monthly", "yearly"};
    return kNames[static_cast<std::size_t>(r)];
}

Instant tierKeepEnd(Tier tier, const Instant& created, int count) {
    return periodStart(tier, periodOf(tier, created) + count);
}

std::vector<KeepDecision> decideKeep(std::span<const RetentionCandidate> candidates, const Instant& now,
                                     const RetentionRule& rule, int kept) {
    std::vector<KeepDecision> out(candidates.size());
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].created > now) {
            out[i].rules |= ruleBit(KeepRule::days);  // younger than any period
        } else {
            order.push_back(i);
        }
    }
    std::ranges::sort(order, [&candidates](std::size_t a, std::size_t b) {
        const RetentionCandidate& x = candidates[a];
        const RetentionCandidate& y = candidates[b];
        if (x.created != y.created) return x.created > y.created;
        // The index settles equal names, keeping the order total and the result repeatable.
        return x.name != y.name ? x.name < y.name : a < b;
    });
    const std::int64_t period = std::int64_t{rule.days} * kDay * 1'000'000'000;
    for (std::size_t k = 0; k < order.size(); ++k) {
        KeepDecision& d = out[order[k]];
        if (std::cmp_less(k, std::max(kept, 0))) d.rules |= ruleBit(KeepRule::newest);
        // Strictly less: a copy exactly rule.days old is no longer kept by this rule.
        if (saturatingNanosBetween(now, candidates[order[k]].created) < period)
            d.rules |= ruleBit(KeepRule::days);
    }
    for (std::size_t t = 0; t < kTiers; ++t) {
        const auto tier = static_cast<Tier>(t);
        const int count = rule.keep[t];
        if (count <= 0 || order.empty()) continue;
        const std::int64_t newestPeriod = periodOf(tier, candidates[order.front()].created);
        int periods = 0;
        std::int64_t last = 0;
        // Newest first, so the first copy of each period met is that period's newest.
        for (const std::size_t i : order) {
            const std::int64_t p = periodOf(tier, candidates[i].created);
            // The periods check is needed because 0 is also a real period, such as the day
            // 1970-01-01.
            if (periods > 0 && p == last) continue;
            // Only periods holding a copy count, so gaps use up none of the tier's places.
            if (++periods > count) break;
            last = p;
            KeepDecision& d = out[i];
            d.rules |= ruleBit(tierRule(tier));
            if (p == newestPeriod) continue;
            // With 7 daily periods, a copy of day 100 is held until day 107 starts.
            const Instant end = periodStart(tier, p + count);
            if (!d.tierEnd || *d.tierEnd < end) d.tierEnd = end;
        }
    }
    return out;
}

}  // namespace velkaro
