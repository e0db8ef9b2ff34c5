/*
 * Checks ParseDurationText with one table of texts that read and one of texts that fail. The rows
 * sit close to the limits of the signed 64-bit range on both sides, so a changed bound in the
 * parser shows up as a failing row.
 */
#include "dsn/duration_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tavrick::dsn {
namespace {

constexpr int64_t kSec = 1000 * 1000 * 1000;

// The long fraction row has 25 digits, of which the parser keeps 18, all zero, so exactly one
// second is left. The largest value is given both as plain nanoseconds and as a sum of three
// units, which tests the running total as well as a single product.
TEST(DurationTextTest, ReadsValidDurations) {
  struct Case {
    std::string text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"30s", 30 * kSec},
      {"1m30s", 90 * kSec},
      {"500ms", kSec / 2},
      {"1.5h", 5400 * kSec},
      {".5s", kSec / 2},
      {"5.s", 5 * kSec},
      {"-1m30s", -90 * kSec},
      {"+2h", 7200 * kSec},
      {"1h1h", 7200 * kSec},  // repeated units add up
      {"7ns", 7},
      {"3us", 3000},
      {"3\u00b5s", 3000},
      {"3\u03bcs", 3000},
      {"1.9ns", 1},  // below a nanosecond is dropped
      {"0.000000001s", 1},
      {"1.0000000000000000000000001s", kSec},  // more digits than fit
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = ParseDurationText(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    EXPECT_EQ(*got, c.ns) << c.text;
  }
}

// The message tells which step refused the text: "1" lacks a unit, "1s " has the unit "s " with
// its space, and " 1s" fails at its first character. The last row shows that a total already at
// the negative limit takes no further nanosecond.
TEST(DurationTextTest, RefusesMalformedAndOverflowingText) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1s.", R"(time: invalid duration "1s.")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1m30", R"(time: missing unit in duration "1m30")"},
      {"30x", R"(time: unknown unit "x" in duration "30x")"},
      {"3S", R"(time: unknown unit "S" in duration "3S")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      // Past the signed 64-bit range, in each place it can overflow.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047.9999h", R"(time: invalid duration "2562047.9999h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = ParseDurationText(c.text);
    // Fatal, as an accepted text has no error message to compare.
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.status().message(), c.error);
  }
}

}  // namespace
}  // namespace tavrick::dsn
