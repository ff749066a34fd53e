#include "audit/calendar.h"

#include <cstdio>

namespace zandro::audit {

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads `min` to `max` digits at `at`.
bool digits(std::string_view text, size_t& at, size_t min, size_t max, int64_t& value) {
  size_t start = at;
  value = 0;
  while (at < text.size() && at - start < max && is_digit(text[at])) value = value * 10 + (text[at++] - '0');
  return at - start >= min;
}

bool valid_date(int64_t year, int64_t month, int64_t day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, static_cast<unsigned>(month));
}

}  // namespace

// Howard Hinnant's days_from_civil and civil_from_days.
int64_t days_from_date(const Date& date) {
  int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - era * 400;
  int64_t mp = (date.month + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date date_from_days(int64_t days) {
  int64_t z = days + 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

Result<Date> parse_date(std::string_view text) {
  size_t at = 0;
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  auto expect_digits = [&](size_t min, size_t max, int64_t& value) -> Result<void> {
    if (at >= text.size()) return Error("premature end of input");
    if (!digits(text, at, min, max, value)) return Error("input contains invalid characters");
    return success();
  };
  auto expect_dash = [&]() -> Result<void> {
    if (at >= text.size()) return Error("premature end of input");
    if (text[at] != '-') return Error("input contains invalid characters");
    ++at;
    return success();
  };
  TRY(expect_digits(1, 9, year));
  TRY(expect_dash());
  TRY(expect_digits(1, 2, month));
  TRY(expect_dash());
  TRY(expect_digits(1, 2, day));
  if (at != text.size()) return Error("trailing input");
  if (!valid_date(year, month, day)) return Error("input is out of range");
  return Date{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
}

std::string format_date(const Date& date) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(date.year), date.month, date.day);
  return buf;
}

int64_t unix_ms(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
}

Date date_of_unix_ms(int64_t ms) {
  return date_from_days(floor_div(ms, 86'400'000));
}

std::string format_timestamp(int64_t ms) {
  int64_t day_ms = ms - floor_div(ms, 86'400'000) * 86'400'000;
  char buf[40];
  std::snprintf(buf, sizeof buf, "T%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(day_ms / 3'600'000),
                static_cast<long long>(day_ms / 60'000 % 60), static_cast<long long>(day_ms / 1000 % 60),
                static_cast<long long>(day_ms % 1000));
  return format_date(date_of_unix_ms(ms)) + buf;
}

bool is_rfc3339(std::string_view text) {
  size_t at = 0;
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  auto literal = [&](char c) {
    // RFC 3339 lets "T" and "Z" come in lower case too.
    bool same = at < text.size() && (text[at] == c || ((c == 'T' || c == 'Z') && text[at] == c + ('a' - 'A')));
    if (!same) return false;
    ++at;
    return true;
  };
  if (!digits(text, at, 4, 4, year) || !literal('-') || !digits(text, at, 2, 2, month) || !literal('-') ||
      !digits(text, at, 2, 2, day) || !valid_date(year, month, day)) {
    return false;
  }
  if (!literal('T') || !digits(text, at, 2, 2, hour) || !literal(':') || !digits(text, at, 2, 2, minute) ||
      !literal(':') || !digits(text, at, 2, 2, second) || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == start) return false;
  }
  if (literal('Z')) return at == text.size();
  if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return false;
  ++at;
  int64_t offset_hour = 0;
  int64_t offset_minute = 0;
  if (!digits(text, at, 2, 2, offset_hour) || !literal(':') || !digits(text, at, 2, 2, offset_minute)) return false;
  return offset_hour <= 23 && offset_minute <= 59 && at == text.size();
}

}  // namespace zandro::audit
