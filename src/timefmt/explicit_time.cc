/*
 * Turns a fixed-layout date and time into Unix seconds by consuming the text from the front. The
 * Take helpers shorten the view on success and leave it untouched on failure, so the parser can
 * try another reading at the same place. Once the fields pass their range checks, DaysFromCivil
 * gives the day number and the fixed offset is subtracted.
 */
#include "timefmt/explicit_time.h"

namespace tavrick {
namespace {

// The texts name times at UTC+02:00.
constexpr int64_t kOffsetSeconds = 2 * 3600;

// Reads exactly `width` digits from the front of `s`.
std::optional<int> TakeDigits(std::string_view& s, size_t width) {
  if (s.size() < width) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < width; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(width);
  return v;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

bool IsLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be within 1 to 12, since it indexes the table.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // Counts in 400-year eras starting on 1 March, so the leap day ends a year.
  year -= month <= 2;
  // Rounds down for negative years too: January of year 0 counts as year -1, giving era -1 and
  // year of era 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // Gives the day counted from 1 March as 0, so 1 January is (153 * 10 + 2) / 5 = 306.
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For that last
  // date era 4 and day of era 135080 add up to 719468, so the result is 0.
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::optional<int64_t> ParseExplicitTime(std::string_view s) {
  auto year = TakeDigits(s, 4);
  if (!year || !TakeChar(s, '-')) return std::nullopt;
  auto month = TakeDigits(s, 2);
  if (!month || *month < 1 || *month > 12 || !TakeChar(s, '-')) return std::nullopt;
  auto day = TakeDigits(s, 2);
  if (!day || *day < 1 || *day > DaysInMonth(*year, *month)) return std::nullopt;
  if (!TakeChar(s, ' ')) return std::nullopt;
  while (TakeChar(s, ' ')) {
  }
  auto hour = TakeDigits(s, 2);
  // For "7:05:00" the two-digit read stops at the colon without consuming anything, so the single
  // digit is still there to take.
  if (!hour) hour = TakeDigits(s, 1);
  if (!hour || *hour > 23 || !TakeChar(s, ':')) return std::nullopt;
  auto minute = TakeDigits(s, 2);
  if (!minute || *minute > 59 || !TakeChar(s, ':')) return std::nullopt;
  auto second = TakeDigits(s, 2);
  if (!second || *second > 59) return std::nullopt;
  if (TakeChar(s, '.')) {
    if (s.empty()) return std::nullopt;
    for (char c : s)
      if (c < '0' || c > '9') return std::nullopt;
    s = {};
  }
  if (!s.empty()) return std::nullopt;
  return DaysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
         kOffsetSeconds;
}

}  // namespace tavrick
