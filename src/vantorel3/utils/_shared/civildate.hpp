// Calendar arithmetic over the integer representation of timestamps
// (nanoseconds since 1970-01-01, proleptic Gregorian calendar), as NumPy and
// pandas store them; the smallest value stands for NaT.
#pragma once

#include <cstdint>

namespace vantorel::utils {

// Not-a-time in a nanosecond buffer.
constexpr int64_t kNaT = INT64_MIN;
constexpr int64_t kDayNs = 86400LL * 1000000000LL;

// Division rounding towards minus infinity.
int64_t floor_div(int64_t a, int64_t b);

// The civil date of a day count since 1970-01-01, and back.
void civil_from_days(int64_t days, int64_t &year, int64_t &month, int64_t &day);
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

// ISO weekday of a day count since 1970-01-01: Monday 1 ... Sunday 7.
int64_t iso_weekday(int64_t days);

}  // namespace vantorel::utils
