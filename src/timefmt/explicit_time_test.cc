/*
 * Pins down which texts ParseExplicitTime accepts and the exact second each one gives, then which
 * near misses it refuses. The expected values include the two-hour offset, so they do not depend
 * on the zone of the machine.
 */
#include "timefmt/explicit_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tavrick {
namespace {

// This is 22:00:00 UTC on 31 May, two hours before midnight UTC.
constexpr int64_t kJune1 = 1685570400;  // 2023-06-01 00:00:00 at UTC+02:00

TEST(ParseExplicitTimeTest, AcceptedForms) {
  // The fraction rows show that it is cut off, not rounded: 59.999999999999 stays at 59. The year
  // 0000 row reaches the negative-year branch of the day count, because January is counted with
  // the year before.
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"2023-06-01 00:00:00", kJune1},
      {"2023-06-01 23:59:59", 1685656799},
      {"2023-06-01 7:05:00", kJune1 + 7 * 3600 + 300},
      {"2023-06-01 07:05:00", kJune1 + 7 * 3600 + 300},
      {"2023-06-01   7:05:00", kJune1 + 7 * 3600 + 300},
      {"2023-06-01 00:00:00.5", kJune1},
      {"2023-06-01 00:00:59.999999999999", kJune1 + 59},
      {"1970-01-01 02:00:00", 0},
      {"2024-02-29 00:00:00", 1709157600},
      {"2000-02-29 12:00:00", 951818400},  // divisible by 400: a leap year
      {"0000-01-01 00:00:00", -62167219200 - 7200},
      {"9999-12-31 23:59:59", 253402300799 - 7200},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseExplicitTime(c.text), c.want) << c.text;
}

TEST(ParseExplicitTimeTest, RejectedForms) {
  // Each text breaks one rule of the layout or the calendar. In "123:00:00" the hour takes two
  // digits and then meets a 3 where the colon must be. Second 60 is refused, so leap seconds
  // cannot be written.
  const char* cases[] = {
      "",
      "2023-02-29 00:00:00",  // not a leap year
      "1900-02-29 00:00:00",  // century, not a leap year
      "2024-02-30 00:00:00",
      "2023-04-31 00:00:00",
      "2023-00-10 00:00:00",
      "2023-13-01 00:00:00",
      "2023-06-00 00:00:00",
      "2023-6-01 00:00:00",
      "23-06-01 00:00:00",
      "2023-06-01",
      "2023-06-01 ",
      "2023-06-01\t00:00:00",
      "2023-06-0100:00:00",
      " 2023-06-01 00:00:00",
      "2023-06-01 00:00:00 ",
      "2023-06-01 00:00:00Z",
      "2023-06-01 00:00:00.",
      "2023-06-01 00:00:00.5x",
      "2023-06-01 00:00:00,5",
      "2023-06-01 24:00:00",
      "2023-06-01 123:00:00",
      "2023-06-01 00:60:00",
      "2023-06-01 00:0:00",
      "2023-06-01 00:00:60",
      "2023-06-01 00:00:0",
      "2023-06-01T00:00:00",
  };
  for (const char* text : cases)
    EXPECT_EQ(ParseExplicitTime(text), std::nullopt) << '"' << text << '"';
}

}  // namespace
}  // namespace tavrick
