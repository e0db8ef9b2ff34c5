#include "timefmt/duration.h"

#include <algorithm>

namespace tavrick {
namespace {

// Appends the `digits` low decimal digits of `v` as a fraction (".5"),
// without trailing zeros and without the dot when they are all zero.
// Returns v with those digits removed.
uint64_t AppendFraction(std::string& out, uint64_t v, int digits) {
  std::string frac;
  for (int i = 0; i < digits; ++i) {
    frac.insert(frac.begin(), static_cast<char>('0' + v % 10));
    v /= 10;
  }
  frac.erase(frac.find_last_not_of('0') + 1);
  if (!frac.empty()) out += "." + frac;
  return v;
}

}  // namespace

std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  // The magnitude as unsigned, so that INT64_MIN has one.
  const uint64_t magnitude = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out = ns < 0 ? "-" : "";
  if (magnitude < 1000000000) {
    int digits = 0;
    const char* unit = "ns";
    if (magnitude >= 1000000) {
      digits = 6;
      unit = "ms";
    } else if (magnitude >= 1000) {
      digits = 3;
      unit = "\u00b5s";
    }
    std::string frac;
    uint64_t whole = AppendFraction(frac, magnitude, digits);
    return out + std::to_string(whole) + frac + unit;
  }
  std::string frac;
  const uint64_t seconds = AppendFraction(frac, magnitude, 9);
  const uint64_t minutes = seconds / 60;
  const uint64_t hours = minutes / 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  out += std::to_string(seconds % 60) + frac + "s";
  return out;
}

}  // namespace tavrick
