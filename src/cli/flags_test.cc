#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_sink.h"

namespace tavrick {
namespace {

using testing::RecordingSink;

// Layout rules that the tool's own options never reach: a short entry keeps
// its usage on the same line, a default of yes is shown, and a default text
// is quoted.
TEST(FlagSetTest, PrintDefaultsLayout) {
  RecordingSink out;
  FlagSet flags(out);
  flags.DefineBool("x", true, "Ex");
  flags.DefineText("ab", "say \"hi\"\n", "Text");
  flags.PrintDefaults(out);
  const std::vector<std::string> want = {
      "  -ab string\n    \tText (default \"say \\\"hi\\\"\\n\")\n",
      "  -x\tEx (default true)\n",
  };
  EXPECT_EQ(out.writes(), want);
}

TEST(FlagSetTest, ErrorWritesMessageThenRunsUsagePrinter) {
  RecordingSink out;
  FlagSet flags(out);
  flags.DefineText("name", "", "Name");
  int usage_calls = 0;
  flags.SetUsage([&] { ++usage_calls; });
  EXPECT_EQ(flags.Parse({"-name"}), FlagSet::Outcome::kError);
  EXPECT_EQ(out.writes(), std::vector<std::string>{"flag needs an argument: -name\n"});
  EXPECT_EQ(usage_calls, 1);
}

TEST(FlagSetTest, SourcesLocateEachValue) {
  RecordingSink out;
  FlagSet flags(out);
  flags.DefineText("pw", "", "Password");
  ASSERT_EQ(flags.Parse({"-pw=a", "--pw=b=c", "-pw", "d", "rest", "-pw=e"}),
            FlagSet::Outcome::kDone);
  EXPECT_EQ(flags.Text("pw"), "d");
  const auto& sources = flags.Sources("pw");
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].arg, 0u);
  EXPECT_EQ(sources[0].offset, 4u);
  EXPECT_EQ(sources[1].arg, 1u);
  EXPECT_EQ(sources[1].offset, 5u);
  EXPECT_EQ(sources[2].arg, 3u);
  EXPECT_EQ(sources[2].offset, 0u);
}

}  // namespace
}  // namespace tavrick
