#include "since/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tavrick {
namespace {

constexpr int64_t kSec = 1000000000;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinValue = std::numeric_limits<int64_t>::min();

struct SinceCase {
  const char* text;
  int64_t want;
};

TEST(SinceParseTest, CountTimesUnit) {
  const SinceCase cases[] = {
      {"10w", 70 * kDay},
      {"1d", kDay},
      {"3M", 93 * kDay},
      {"90m", 90 * kMin},
      {"36h", 36 * kHour},
      {"45", 45 * kSec},
      {"-2d", -2 * kDay},
      {"+7m", 7 * kMin},
      {"0d", 0},
      {"-0", 0},
      {"d5", 5 * kDay},     // the letter may stand anywhere
      {"5dd", 5 * kDay},    // every occurrence is removed
      {"1d12h", 112 * kHour},  // all letters removed; h is visited last
      {"2Mm", 2 * kMin},       // M and m are different units; m comes later
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << '"' << c.text << '"';
}

TEST(SinceParseTest, UnreadableCountGivesOneUnit) {
  const SinceCase cases[] = {
      {"w", 7 * kDay},
      {"", kSec},
      {"abc", kSec},
      {"10W", kSec},  // W is not w
      {"1.5d", kDay},
      {"+", kSec},
      {"-d", kDay},
      {" 5", kSec},
      {"5 ", kSec},
      {"+-5", kSec},
      {"0x10", kSec},
      {"9223372036854775808", kSec},  // one past INT64_MAX
      {"9223372036854775808w", 7 * kDay},
      {"-9223372036854775809d", kDay},
      {"99999999999999999999999999999M", 31 * kDay},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << '"' << c.text << '"';
}

TEST(SinceParseTest, ProductOutsideRangeSaturates) {
  const SinceCase cases[] = {
      {"9223372036", 9223372036 * kSec},  // the largest count of seconds that fits
      {"9223372037", kMax},
      {"-9223372036", -9223372036 * kSec},
      {"-9223372037", kMinValue},
      {"106751d", 106751 * kDay},
      {"106752d", kMax},
      {"9223372036854775807", kMax},
      {"9223372036854775807w", kMax},
      {"-9223372036854775808d", kMinValue},
      {"-9223372036854775808", kMinValue},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tavrick
