/*
 * Judges the state of the backups in a store. checkBackups() takes the inventory, has the newest
 * ok archive verified when asked, and hands both to judgeBackups(), which sorts its findings into
 * critical and warning lists and derives the status from which of them hold anything.
 * parseDuration() and formatDuration() turn text into seconds and back, but not losslessly:
 * formatting drops the smaller units.
 */
#include "ctl/check.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "sys/text.h"

namespace velkaro {
namespace {

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// 0 stands for an unknown unit; parseDuration() must refuse it before it divides by the result.
std::int64_t unitSeconds(char unit) {
    switch (unit) {
        case 's': return 1;
        case 'm': return kMinute;
        case 'h': return kHour;
        case 'd': return kDay;
        default: return 0;
    }
}

// The archives that are not `ok`, named with their states (the first three, then a count).
std::string notOk(const Inventory& inv, std::size_t count) {
    std::string text = counted(count, "archive", "archives") + " not ok: ";
    std::size_t named = 0;
    for (const ArchiveRow& row : inv.archives) {
        if (row.state == ArchiveState::ok) continue;
        // Reached only at a fourth row that is not ok, so exactly three get no tail. With a count
        // of 5 the text ends in "and 2 more"; count must therefore be the number of such rows in
        // inv.
        if (named == 3) {
            text += ", and " + std::to_string(count - named) + " more";
            break;
        }
        text += (named++ == 0 ? "" : ", ") + row.name + " (" + std::string(stateName(row.state)) + ")";
    }
    return text;
}

}  // namespace

Result<std::int64_t> parseDuration(std::string_view text) {
    const auto bad = [text](std::string_view why) {
        return fail("bad duration \"" + std::string(text) + "\": " + std::string(why));
    };
    if (text.empty()) return bad("empty");
    const bool bare = text.find_first_not_of("0123456789") == std::string_view::npos;
    std::int64_t total = 0;
    for (std::size_t at = 0; at < text.size();) {
        // from_chars would accept a minus sign, so this test is also what refuses "-5s" and keeps
        // total from going negative.
        if (!isAsciiDigit(static_cast<unsigned char>(text[at])))
            return bad("a number must come before each unit");
        std::int64_t number = 0;
        const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), number);
        if (ec != std::errc()) return bad("too large");
        at = static_cast<std::size_t>(end - text.data());
        if (bare) return number;  // a bare number is seconds
        if (at == text.size()) return bad("a number without a unit (s, m, h or d)");
        const std::int64_t unit = unitSeconds(text[at++]);
        if (unit == 0) return bad("the unit must be s, m, h or d");
        // Tested by division, before the multiplication, because the sum itself could overflow.
        // "1h30m" adds 3600 and then 30 * 60, giving 5400; a repeated unit simply adds up.
        if (number > (std::numeric_limits<std::int64_t>::max() - total) / unit) return bad("too large");
        total += number * unit;
    }
    return total;
}

std::string formatDuration(std::int64_t seconds) {
    seconds = std::max<std::int64_t>(seconds, 0);
    constexpr std::array<std::pair<std::int64_t, char>, 4> kUnits = {
        {{kDay, 'd'}, {kHour, 'h'}, {kMinute, 'm'}, {1, 's'}}};
    for (std::size_t i = 0; i < kUnits.size(); ++i) {
        const auto [size, unit] = kUnits[i];
        // Seconds are accepted even when the value is 0, which gives "0s".
        if (seconds < size && size != 1) continue;
        std::string text = std::to_string(seconds / size) + unit;
        // Only the unit right after the first is considered: 11520 gives "3h12m", but 86700, a day
        // and five minutes, gives "1d" because its hours are zero.
        if (i + 1 < kUnits.size() && seconds % size / kUnits[i + 1].first > 0)
            text += std::to_string(seconds % size / kUnits[i + 1].first) + kUnits[i + 1].second;
        return text;
    }
    return "0s";
}

CheckReport judgeBackups(const Inventory& inv, const CheckOptions& options, const ArchiveCheck* newestCheck) {
    const InventorySummary s = summarize(inv);
    CheckReport r;
    r.options = options;
    r.okArchives = s.ok();
    r.bytes = s.bytes;
    std::vector<std::string> critical;
    std::vector<std::string> warning;
    if (s.newestOk == nullptr) {
        critical.emplace_back(s.archives == 0 ? "no archive" : "no archive is ok");
    } else {
        const Instant created = s.newestOk->created.value_or(inv.now);  // an ok row always has one
        // An archive dated in the future gets age 0 here and its own warning below.
        const std::int64_t age =
            std::max<std::int64_t>(saturatingNanosBetween(inv.now, created) / 1'000'000'000, 0);
        r.newestAge = age;
        const std::string newest =
            "newest ok archive " + s.newestOk->name + " is " + formatDuration(age) + " old";
        // Both limits are exclusive, and critical is tested first so that one age gives one
        // finding. At the default warning limit of 26 hours, 93600 seconds still passes and 93601
        // warns.
        if (age > options.criticalAge) {
            critical.push_back(newest + " (critical at " + formatDuration(options.criticalAge) + ")");
        } else if (age > options.warningAge) {
            warning.push_back(newest + " (warning at " + formatDuration(options.warningAge) + ")");
        }
        r.summary = counted(s.ok(), "ok archive", "ok archives") + ", newest " + s.newestOk->name + " " +
                    formatDuration(age) + " old";
        // Dated ahead of this clock: one of the two clocks is wrong, and its age proves nothing.
        if (created > inv.now) {
            const std::int64_t ahead = saturatingNanosBetween(created, inv.now) / 1'000'000'000;
            const std::string dated =
                s.newestOk->name + " is dated " + formatDuration(ahead) + " in the future";
            warning.push_back("newest ok archive " + dated + " (a clock is wrong)");
            r.summary = counted(s.ok(), "ok archive", "ok archives") + ", newest " + dated;
        }
    }
    if (newestCheck != nullptr && !newestCheck->problems.empty())
        critical.push_back(newestCheck->name + " fails verification: " + joined(newestCheck->problems, "; "));
    // A deletion alone is only a warning; if problems were found as well, both findings are
    // reported.
    if (newestCheck != nullptr && newestCheck->gone)
        warning.push_back(newestCheck->name + " was deleted while it was verified");
    if (s.ok() < options.minArchives)
        warning.push_back(counted(s.ok(), "ok archive", "ok archives") + ", fewer than " +
                          std::to_string(options.minArchives));
    if (s.archives > s.ok()) warning.push_back(notOk(inv, s.archives - s.ok()));
    if (!inv.orphanManifests.empty())
        warning.push_back(counted(inv.orphanManifests.size(), "manifest", "manifests") +
                          " without an archive");
    if (s.newestOk == nullptr) r.summary = counted(s.archives, "archive", "archives");

    r.status = PluginStatus::ok;
    if (!warning.empty()) r.status = PluginStatus::warning;
    // The last assignment wins, so critical overrides warning. This has to come before critical is
    // moved from, and the warnings are appended after it to keep the most severe first.
    if (!critical.empty()) r.status = PluginStatus::critical;
    r.problems = std::move(critical);
    r.problems.insert(r.problems.end(), warning.begin(), warning.end());
    return r;
}

Result<CheckReport> checkBackups(ArchiveStore& store, const Instant& now,
                                 const Result<RetentionRule>& retention, const CheckOptions& options) {
    // Must precede checkOne(), since a store may look the row up in the listing it kept from this
    // call.
    const Inventory inv = VELKARO_TRY(store.inventory(now, retention, false));
    std::optional<ArchiveCheck> newest;
    if (const InventorySummary s = summarize(inv); options.verifyNewest && s.newestOk != nullptr)
        newest = store.checkOne(*s.newestOk);
    CheckReport report = judgeBackups(inv, options, newest ? &*newest : nullptr);
    // The note is added after the judgement and does not change the status, which is already
    // critical because there is no ok archive.
    if (inv.archives.empty() && inv.orphanManifests.empty()) {
        if (auto note = store.emptyNote(); note && note->elsewhere) report.problems.push_back(note->text);
    }
    return report;
}

}  // namespace velkaro
