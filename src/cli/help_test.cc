/*
 * Pins the exact help and usage texts, and how they are divided into writes, by running printHelp
 * and Usage on a recording sink. Changing an option's name, default or description means changing
 * the expected list here as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/config.h"
#include "support/recording_sink.h"

namespace tavrick {
namespace {

using testing::RecordingSink;

// Comparing the list of writes, not the joined text, makes the test fail if two lines are merged
// into one write.
TEST(HelpTextTest, OneWritePerLine) {
  RecordingSink out;
  printHelp(out);
  const std::vector<std::string> want = {
      "Tavrick Unification\n",
      "\n",
      "Unify the transaction since the amount of time specified\n",
      "M - Month(s)\n",
      "w - Week(s)\n",
      "d - Day(s)\n",
      "m - Minute(s)\n",
      "h - Hour(s)\n",
      "`--since 1d` will go back 1 day\n",
      "`--since 3M` will go back 3 months\n",
  };
  EXPECT_EQ(out.writes(), want);
}

TEST(UsageTextTest, HeaderThenOneWritePerOptionSortedByName) {
  RecordingSink err;
  Usage(err);
  // The version in the header must match TAVRICK_VERSION. Options with an empty default, such as
  // -start, show no default note, and neither do yes/no options that default to false.
  const std::vector<std::string> want = {
      "Usage of tavrick-unifier (0.0.4):\n",
      "  -check\n    \tTest DB connection and exit\n",
      "  -end string\n    \tEnd time\n",
      "  -help\n    \tPrint help\n",
      "  -since string\n    \tTime to go back and update events (default \"10w\")\n",
      "  -start string\n    \tStart time\n",
      "  -vorn-db-password string\n    \tVorn database password\n",
      "  -vorn-db-url string\n    \tVorn database connection (default \"(127.0.0.1:3306)/qel\")\n",
      "  -vorn-db-username string\n    \tVorn database username (default \"tud\")\n",
  };
  EXPECT_EQ(err.writes(), want);
}

}  // namespace
}  // namespace tavrick
