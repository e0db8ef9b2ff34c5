/*
 * Compares FormatDuration with a table of exact texts, covering unit changes, dropped zeros, signs
 * and both ends of the 64-bit range.
 */
#include "timefmt/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tavrick {
namespace {

constexpr int64_t kSec = 1000000000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;

TEST(FormatDurationTest, Table) {
  // The largest value is 9223372036 whole seconds, which is 2562047 hours and 2836 seconds, hence
  // 47m16s. The smallest has a magnitude one nanosecond greater, so its fraction ends in 808
  // instead of 807.
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {1680 * kHour, "1680h0m0s"},  // ten weeks: no days
      {744 * kHour, "744h0m0s"},
      {24 * kHour, "24h0m0s"},
      {kHour, "1h0m0s"},
      {90 * kMin, "1h30m0s"},
      {kHour + 5, "1h0m0.000000005s"},
      {kMin, "1m0s"},
      {45 * kSec, "45s"},
      {kSec, "1s"},
      {0, "0s"},
      {-48 * kHour, "-48h0m0s"},
      {-kSec, "-1s"},
      {1500 * kSec / 1000, "1.5s"},
      {2 * kMin + 3500 * kSec / 1000, "2m3.5s"},
      {999999999, "999.999999ms"},
      {1500000, "1.5ms"},
      {1000000, "1ms"},
      {1000, "1\xc2\xb5s"},
      {1001, "1.001\xc2\xb5s"},
      {100, "100ns"},
      {1, "1ns"},
      {-1500, "-1.5\xc2\xb5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
}

}  // namespace
}  // namespace tavrick
