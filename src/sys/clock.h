// Wall-clock instants in UTC to the nanosecond, and their civil (calendar) form.
// An Instant spans every year from 0 to 9999, wider than a 64-bit count of nanoseconds.
#pragma once

#include <compare>
#include <cstdint>

namespace velkaro {

struct Instant {
    std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
    std::int32_t nanos = 0;    // 0 ..= 999'999'999
    auto operator<=>(const Instant&) const = default;
};

struct CivilTime {
    int year = 1970;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// One reading of the real-time clock (never a monotonic one).
Instant wallClockNow();

// The UTC calendar time of an instant's whole second; the fraction is dropped, never rounded.
CivilTime toCivilUtc(const Instant& t);

// True when year/month/day is a day of the proleptic Gregorian calendar.
bool isValidDate(int year, unsigned month, unsigned day);

// Seconds since the epoch of a UTC calendar time (the date must be valid).
std::int64_t toEpochSeconds(const CivilTime& c);

// a - b in nanoseconds, saturating at the limits of int64 instead of overflowing.
std::int64_t saturatingNanosBetween(const Instant& a, const Instant& b);

}  // namespace velkaro
