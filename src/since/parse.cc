#include "since/parse.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace tavrick {
namespace {

constexpr int64_t kSecond = 1000000000;

struct Unit {
  char letter;
  int64_t seconds;
};

// Visited in this order; each letter found replaces the unit, so with several
// different letters the last one found here wins: "1d12h" counts hours.
constexpr Unit kUnits[] = {
    {'M', 31 * 24 * 3600},  // a month is counted as 31 days
    {'w', 7 * 24 * 3600},
    {'d', 24 * 3600},
    {'m', 60},
    {'h', 3600},
};

// An optional sign and at least one decimal digit, nothing else, within the
// signed 64-bit range.
std::optional<int64_t> ParseCount(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN is reachable.
  int64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, ch - '0', &n))
      return std::nullopt;
  }
  if (!negative) {
    if (n == std::numeric_limits<int64_t>::min()) return std::nullopt;
    n = -n;
  }
  return n;
}

}  // namespace

int64_t parse(std::string_view text) {
  std::string rest(text);
  int64_t unit_seconds = 1;
  for (const Unit& unit : kUnits) {
    if (rest.find(unit.letter) == std::string::npos) continue;
    std::erase(rest, unit.letter);
    unit_seconds = unit.seconds;
  }
  std::optional<int64_t> count = ParseCount(rest);
  if (!count) return unit_seconds * kSecond;
  // Counts beyond about 292 years leave the nanosecond range: they saturate
  // at the nearest end instead of wrapping, so a huge look-back stays huge
  // and keeps its sign.
  int64_t result;
  if (__builtin_mul_overflow(*count, unit_seconds, &result) ||
      __builtin_mul_overflow(result, kSecond, &result)) {
    return *count < 0 ? std::numeric_limits<int64_t>::min()
                      : std::numeric_limits<int64_t>::max();
  }
  return result;
}

}  // namespace tavrick
