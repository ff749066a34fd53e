#pragma once

// UTC days and times as the journal writes and reads them: day file names
// (YYYY-MM-DD), record timestamps (RFC 3339 with milliseconds) and the
// millisecond clock readings behind them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zandro::audit {

struct Date {
  int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;

  auto operator<=>(const Date&) const = default;  // NOLINT(modernize-use-nullptr): clang-tidy 14 misreads it
};

// Days since 1970-01-01 and back (proleptic Gregorian calendar).
int64_t days_from_date(const Date& date);
Date date_from_days(int64_t days);

// A date in year-month-day form: digits separated by "-", the month and day
// with one or two digits, so that "2026-1-5" reads as well as "2026-01-05".
// The error names what is wrong: "input contains invalid characters",
// "premature end of input", "trailing input" or "input is out of range".
Result<Date> parse_date(std::string_view text);

// Four-digit year, two-digit month and day.
std::string format_date(const Date& date);

// Milliseconds since the Unix epoch, rounded down (also before 1970).
int64_t unix_ms(std::chrono::system_clock::time_point time);
// The UTC date of an instant given in milliseconds since the epoch.
Date date_of_unix_ms(int64_t ms);
// 2026-12-15T03:16:24.123Z
std::string format_timestamp(int64_t ms);

// An RFC 3339 date and time: full date, "T", time with optional fraction, then
// "Z" or a numeric offset (letters in either case).
bool is_rfc3339(std::string_view text);

}  // namespace zandro::audit
