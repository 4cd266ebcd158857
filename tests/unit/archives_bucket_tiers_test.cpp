// The store's retention decision as a table: what keeps each copy (or that it expires) at month,
// year and ISO week boundaries, with several copies a day, gaps of several periods and a copy
// dated ahead; the end of a tier's keep that locks follow; and, without tiers, exactly the
// directory's rule.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archives/bucket/tiers.h"
#include "store/catalogue.h"
#include "store/manifest.h"
#include "store/rfc3339.h"

namespace velkaro {
namespace {

Instant at(const std::string& text) {
    const std::optional<Instant> t = parseRfc3339(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(Instant{});
}

// "newest, days, weekly" as the list shows it, or "expires".
std::string rulesOf(const KeepDecision& d) {
    if (d.rules == 0) return "expires";
    std::string text;
    for (std::size_t r = 0; r < kKeepRules; ++r) {
        if ((d.rules & ruleBit(static_cast<KeepRule>(r))) == 0) continue;
        text += (text.empty() ? "" : ", ") + std::string(keepRuleName(static_cast<KeepRule>(r)));
    }
    return text;
}

struct Copy {
    const char* created;
    const char* kept;               // what keeps it
    const char* tierEnd = nullptr;  // KeepDecision::tierEnd, nullptr for none
};

struct DecisionCase {
    const char* what;
    const char* now;
    RetentionRule rule;
    std::vector<Copy> copies;  // any order; names follow it
};

TEST(StoreTiers, EachTierKeepsTheNewestCopyOfItsLastPeriodsThatHoldOne) {
    // RetentionRule(days, {daily, weekly, monthly, yearly})
    const DecisionCase cases[] = {
        {"months of 31, 28, 31 and 30 days: the newest of each of the last three months",
         "2023-04-30T12:00:00Z",
         RetentionRule(1, {0, 0, 3, 0}),
         {{"2023-01-31T23:59:59Z", "expires"},
          {"2023-02-28T23:59:59Z", "monthly", "2023-05-01T00:00:00Z"},
          {"2023-03-01T00:00:00Z", "expires"},
          {"2023-03-31T23:59:59Z", "newest, monthly", "2023-06-01T00:00:00Z"},
          {"2023-04-30T00:00:00Z", "newest, days, monthly"}}},
        {"a leap day is a day of its own, and a year keeps its newest across it",
         "2024-03-01T12:00:00Z",
         RetentionRule(1, {2, 0, 0, 2}),
         {{"2023-06-01T10:00:00Z", "yearly", "2025-01-01T00:00:00Z"},
          {"2024-02-28T10:00:00Z", "expires"},
          {"2024-02-29T10:00:00Z", "daily", "2024-03-02T00:00:00Z"},
          {"2024-03-01T01:00:00Z", "newest, days"},
          {"2024-03-01T02:00:00Z", "newest, days, daily, yearly"}}},
        {"ISO week 53 of 2020 runs from Monday 28 December to Sunday 3 January",
         "2021-01-05T12:00:00Z",
         RetentionRule(1, {0, 3, 0, 0}),
         {{"2020-12-20T08:00:00Z", "expires"},
          {"2020-12-27T08:00:00Z", "weekly", "2021-01-11T00:00:00Z"},
          {"2020-12-28T08:00:00Z", "expires"},
          {"2021-01-03T23:00:00Z", "newest, weekly", "2021-01-18T00:00:00Z"},
          {"2021-01-04T08:00:00Z", "newest, weekly"}}},
        {"several copies a day: the day's newest, equal instants in name order",
         "2024-05-20T00:00:00Z",
         RetentionRule(1, {2, 0, 0, 0}),
         {{"2024-05-09T05:00:00Z", "expires"},
          {"2024-05-09T20:00:00Z", "daily", "2024-05-11T00:00:00Z"},
          {"2024-05-10T01:00:00Z", "expires"},
          {"2024-05-10T23:00:00Z", "newest"},
          {"2024-05-10T23:00:00Z", "newest, daily"}}},
        {"a host that stopped: the tiers count back from its newest copy, not from now",
         "2023-06-01T00:00:00Z",
         RetentionRule(7, {0, 0, 3, 1}),
         {{"2022-01-15T10:00:00Z", "expires"},
          {"2022-02-15T10:00:00Z", "monthly", "2022-05-01T00:00:00Z"},
          {"2022-03-15T10:00:00Z", "monthly", "2022-06-01T00:00:00Z"},
          {"2022-11-15T10:00:00Z", "newest"},
          {"2022-11-20T10:00:00Z", "newest, monthly, yearly"}}},
        {"a gap of several weeks and years: periods without a copy take no place",
         "2026-03-12T00:00:00Z",
         RetentionRule(14, {0, 2, 0, 3}),
         {{"2019-07-01T10:00:00Z", "expires"},
          {"2021-07-01T10:00:00Z", "expires"},
          {"2021-07-02T10:00:00Z", "yearly", "2024-01-01T00:00:00Z"},
          {"2024-02-05T10:00:00Z", "weekly, yearly", "2027-01-01T00:00:00Z"},
          {"2026-03-09T10:00:00Z", "newest, days"},
          {"2026-03-11T10:00:00Z", "newest, days, weekly, yearly"}}},
        {"a copy dated ahead is kept by the days and takes no newest's or tier's place",
         "2024-06-10T00:00:00Z",
         RetentionRule(1, {2, 0, 0, 0}),
         {{"2024-06-07T10:00:00Z", "expires"},
          {"2024-06-08T10:00:00Z", "newest, daily", "2024-06-10T00:00:00Z"},
          {"2024-06-09T10:00:00Z", "newest, days, daily"},
          {"2024-06-12T00:00:00Z", "days"}}},
        {"a copy kept by several tiers is locked to the latest of their ends",
         "2025-01-02T00:00:00Z",
         RetentionRule(1, {1, 2, 2, 2}),
         {{"2024-12-27T10:00:00Z", "weekly", "2025-01-06T00:00:00Z"},
          {"2024-12-30T10:00:00Z", "expires"},
          {"2024-12-31T10:00:00Z", "newest, monthly, yearly", "2026-01-01T00:00:00Z"},
          {"2025-01-01T10:00:00Z", "newest, days, daily, weekly, monthly, yearly"}}},
    };
    for (const DecisionCase& c : cases) {
        std::vector<std::string> names;
        names.reserve(c.copies.size());
        for (std::size_t i = 0; i < c.copies.size(); ++i)
            names.push_back("cp-" + std::to_string(i));
        // The same-instant pair is named so that name order is the opposite of the table's.
        if (std::string(c.what).starts_with("several")) std::swap(names[3], names[4]);
        std::vector<RetentionCandidate> candidates;
        candidates.reserve(c.copies.size());
        for (std::size_t i = 0; i < c.copies.size(); ++i)
            candidates.push_back({at(c.copies[i].created), names[i]});
        const std::vector<KeepDecision> decided = decideKeep(candidates, at(c.now), c.rule);
        ASSERT_EQ(decided.size(), c.copies.size()) << c.what;
        for (std::size_t i = 0; i < c.copies.size(); ++i) {
            const Copy& copy = c.copies[i];
            EXPECT_EQ(rulesOf(decided[i]), copy.kept) << c.what << ": " << copy.created;
            EXPECT_EQ(decided[i].tierEnd ? formatCreatedAt(*decided[i].tierEnd) : std::string("none"),
                      copy.tierEnd != nullptr ? copy.tierEnd : "none")
                << c.what << ": " << copy.created;
        }
    }
}

TEST(StoreTiers, TheEndOfATiersKeepIsTheStartOfThePeriodCountPeriodsOn) {
    struct EndCase {
        Tier tier;
        const char* created;
        int count;
        const char* end;
    };
    const EndCase cases[] = {
        {Tier::daily, "2024-02-28T23:59:59Z", 2, "2024-03-01T00:00:00Z"},  // over the leap day
        {Tier::daily, "2023-02-28T23:59:59Z", 1, "2023-03-01T00:00:00Z"},
        {Tier::weekly, "2021-01-03T23:00:00Z", 1, "2021-01-04T00:00:00Z"},  // Sunday of week 53
        {Tier::weekly, "2020-12-28T00:00:00Z", 4, "2021-01-25T00:00:00Z"},
        {Tier::weekly, "1970-01-01T00:00:00Z", 1, "1970-01-05T00:00:00Z"},
        {Tier::monthly, "2023-01-31T10:00:00Z", 1, "2023-02-01T00:00:00Z"},
        {Tier::monthly, "2024-01-31T10:00:00Z", 2, "2024-03-01T00:00:00Z"},
        {Tier::monthly, "2023-11-30T10:00:00Z", 3, "2024-02-01T00:00:00Z"},  // into the next year
        {Tier::monthly, "2024-02-29T10:00:00Z", 12, "2025-02-01T00:00:00Z"},
        {Tier::monthly, "2024-12-01T00:00:00Z", 1000, "2108-04-01T00:00:00Z"},
        {Tier::yearly, "2024-02-29T10:00:00Z", 1, "2025-01-01T00:00:00Z"},
        {Tier::yearly, "2023-12-31T23:59:59Z", 5, "2028-01-01T00:00:00Z"},
    };
    for (const EndCase& c : cases)
        EXPECT_EQ(formatCreatedAt(tierKeepEnd(c.tier, at(c.created), c.count)), c.end)
            << keepRuleName(tierRule(c.tier)) << " " << c.created << " " << c.count;
}

TEST(StoreTiers, WithoutTiersTheDecisionIsTheDirectorysRule) {
    const Instant now = at("2026-06-15T12:00:00Z");
    const std::vector<const char*> created = {
        "2026-06-15T11:00:00Z", "2026-06-15T11:00:00Z", "2026-06-01T12:00:00Z", "2026-06-01T12:00:01Z",
        "2026-05-01T00:00:00Z", "2025-01-01T00:00:00Z", "2026-07-01T00:00:00Z", "2026-06-14T12:00:00Z"};
    std::vector<std::string> names;
    names.reserve(created.size());
    for (std::size_t i = 0; i < created.size(); ++i)
        names.push_back("cp-" + std::string(1, static_cast<char>('h' - i)));
    std::vector<RetentionCandidate> candidates;
    candidates.reserve(created.size());
    for (std::size_t i = 0; i < created.size(); ++i)
        candidates.push_back({at(created[i]), names[i]});
    for (const int days : {1, 14, 45, 365}) {
        for (const int kept : {0, 1, 2}) {
            std::set<std::uint32_t> directory;
            for (const std::uint32_t k : expiredCandidates(candidates, now, days, kept))
                directory.insert(k);
            std::set<std::uint32_t> store;
            const std::vector<KeepDecision> decided = decideKeep(candidates, now, RetentionRule(days), kept);
            for (std::uint32_t k = 0; k < decided.size(); ++k) {
                if (decided[k].rules == 0) store.insert(k);
                EXPECT_FALSE(decided[k].tierEnd.has_value());
            }
            EXPECT_EQ(store, directory) << days << " days, " << kept << " kept";
        }
    }
}

}  // namespace
}  // namespace velkaro
