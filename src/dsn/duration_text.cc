/*
 * Adds up number and unit pairs into a count of nanoseconds. The sum is kept as an unsigned
 * magnitude and the sign is applied at the end, so that both ends of the signed range can be read;
 * each step checks its bound before it could wrap. Errors quote the text as it was given, sign
 * included.
 */
#include "dsn/duration_text.h"

#include <string>

#include "util/quote.h"

namespace tavrick::dsn {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|

struct Unit {
  std::string_view name;
  uint64_t ns;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\u00b5s", 1000},  // micro sign
    {"\u03bcs", 1000},  // Greek small letter mu
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", uint64_t{60} * 1000 * 1000 * 1000},
    {"h", uint64_t{3600} * 1000 * 1000 * 1000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<int64_t> ParseDurationText(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Status::Error("time: invalid duration " + Quote(orig)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so "-0" passes too; "00" does not and fails for want of a unit.
  if (text == "0") return int64_t{0};
  if (text.empty()) return invalid();

  uint64_t total = 0;  // magnitude, at most kLimit
  while (!text.empty()) {
    if (!IsDigit(text[0]) && text[0] != '.') return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Tested before multiplying, so the product cannot wrap 64 bits.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      if (whole > kLimit) return invalid();
    }
    bool any_digit = i > 0;
    // The fraction keeps the digits that fit; later ones are too small to
    // change the nanosecond count of any unit.
    uint64_t frac = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && IsDigit(text[i]); ++i) {
        any_digit = true;
        // Lets scale grow to 10^18, which keeps 18 digits.
        if (scale <= UINT64_MAX / 10 / 10) {
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!any_digit) return invalid();
    text.remove_prefix(i);

    size_t unit_len = 0;
    while (unit_len < text.size() && !IsDigit(text[unit_len]) && text[unit_len] != '.') ++unit_len;
    if (unit_len == 0) return Status::Error("time: missing unit in duration " + Quote(orig));
    // The unit runs to the next digit or ".", so "1s-2s" yields the unknown unit "s-".
    const std::string_view unit_name = text.substr(0, unit_len);
    text.remove_prefix(unit_len);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return Status::Error("time: unknown unit " + Quote(unit_name) + " in duration " +
                           Quote(orig));
    }

    if (whole > kLimit / unit->ns) return invalid();
    uint64_t part = whole * unit->ns;
    // frac * ns can pass 64 bits, hence the wider type. For "1.5h", 5 * 3600e9 / 10 adds 1800e9 to
    // 3600e9.
    part += static_cast<uint64_t>(static_cast<unsigned __int128>(frac) * unit->ns / scale);
    if (part > kLimit - total) return invalid();
    total += part;
  }
  // Negated in 128 bits because a total of 2^63 has no positive int64_t form.
  if (negative) return static_cast<int64_t>(-static_cast<__int128>(total));
  if (total == kLimit) return invalid();
  return static_cast<int64_t>(total);
}

}  // namespace tavrick::dsn
