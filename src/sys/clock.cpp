/*
 * Converts between seconds since 1970 and UTC calendar fields through std::chrono, and measures
 * the gap between two instants. toCivilUtc drops the nanoseconds; toEpochSeconds reverses it for
 * whole seconds, but relies on a date that isValidDate accepts.
 */
#include "sys/clock.h"

#include <chrono>
#include <ctime>
#include <limits>

namespace velkaro {

using namespace std::chrono;

Instant wallClockNow() {
    timespec ts{};
    (void)::clock_gettime(CLOCK_REALTIME, &ts);  // cannot fail for this clock
    return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

CivilTime toCivilUtc(const Instant& t) {
    const sys_seconds secs{seconds{t.seconds}};
    // Rounds down, not toward zero: second -1 becomes day -1 at 23:59:59 instead of a negative
    // time of day.
    const sys_days day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{secs - day};
    return CivilTime{static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(tod.hours().count()),
                     static_cast<unsigned>(tod.minutes().count()),
                     static_cast<unsigned>(tod.seconds().count())};
}

bool isValidDate(int y, unsigned m, unsigned d) {
    return year_month_day{year{y}, month{m}, day{d}}.ok();
}

std::int64_t toEpochSeconds(const CivilTime& c) {
    // A day past the month's end is not refused but rolls over: 31 April counts as 1 May.
    const sys_days day{year_month_day{year{c.year}, month{c.month}, std::chrono::day{c.day}}};
    return day.time_since_epoch().count() * 86'400 + c.hour * 3'600LL + c.minute * 60LL + c.second;
}

std::int64_t saturatingNanosBetween(const Instant& a, const Instant& b) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t secs = a.seconds - b.seconds;  // years 0..9999 never overflow here
    std::int64_t nanos = 0;
    // int64 holds about 292 years of nanoseconds, so a gap of 300 years gives a limit; overflow
    // needs a large secs, whose sign picks which.
    if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &nanos) ||
        __builtin_add_overflow(nanos, std::int64_t{a.nanos} - b.nanos, &nanos))
        return secs > 0 ? kMax : kMin;
    return nanos;
}

}  // namespace velkaro
