// The built binary's answers to option lists: exact outputs and statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/config.h"
#include "support/run_binary.h"

namespace tavrick {
namespace {

using testing::RunResult;
using testing::RunTool;

std::string HelpText() {
  StringSink s;
  printHelp(s);
  return s.text();
}

std::string UsageText() {
  StringSink s;
  Usage(s);
  return s.text();
}

struct E2eCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

TEST(CliEndToEndTest, OptionListsGiveExactOutputs) {
  const std::string help = HelpText();
  const std::string usage = UsageText();
  const std::string huge_name(100000, 'v');
  const E2eCase cases[] = {
      {{"-help"}, help, "", 0},
      {{"--help"}, help, "", 0},
      {{"-help", "-check"}, help, "", 0},
      {{"-check", "-help=true", "-since", "3M"}, help, "", 0},
      // Parsing stops before -verbose, which would otherwise be an error.
      {{"-help", "extra", "-verbose"}, help, "", 0},
      {{"-help", "--", "-verbose"}, help, "", 0},
      {{"-help", "-", "-verbose"}, help, "", 0},
      {{"-help", "", "-verbose"}, help, "", 0},
      {{"-help", "-check", "false", "-verbose"}, help, "", 0},
      {{"-help", "-since", "-verbose"}, help, "", 0},
      // Counts far outside the nanosecond range.
      {{"-help", "-since", "99999999999999999999999w"}, help, "", 0},
      {{"-help", "-since=9223372036854775807M"}, help, "", 0},
      {{"-help", "-since=-9223372036854775808d"}, help, "", 0},
      {{"-h"}, "", usage, 0},
      {{"--h"}, "", usage, 0},
      {{"-h=x"}, "", usage, 0},
      {{"-h", "-verbose"}, "", usage, 0},
      {{"-verbose"}, "", "flag provided but not defined: -verbose\n" + usage, 2},
      {{"-help", "-verbose"}, "", "flag provided but not defined: -verbose\n" + usage, 2},
      {{"-check=yes"}, "", "invalid boolean value \"yes\" for -check: parse error\n" + usage, 2},
      {{"-check=\xff"}, "", "invalid boolean value \"\\xff\" for -check: parse error\n" + usage, 2},
      {{"-since"}, "", "flag needs an argument: -since\n" + usage, 2},
      {{"-help", "-end"}, "", "flag needs an argument: -end\n" + usage, 2},
      {{"---since=1d"}, "", "bad flag syntax: ---since=1d\n" + usage, 2},
      {{"-=1d"}, "", "bad flag syntax: -=1d\n" + usage, 2},
      {{"-\xc3\xa9t\xe9"}, "", "flag provided but not defined: -\xc3\xa9t\xe9\n" + usage, 2},
      {{"-" + huge_name}, "", "flag provided but not defined: -" + huge_name + "\n" + usage, 2},
  };
  for (const auto& c : cases) {
    std::string trace = ::testing::PrintToString(c.args);
    SCOPED_TRACE(trace.substr(0, 120));
    RunResult r = RunTool(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// Without -help a run goes on after the options; whatever it then does, an
// option after the end of the options must not be read as one.
TEST(CliEndToEndTest, OptionsAfterTheEndAreNotRead) {
  const std::vector<std::string> cases[] = {
      {"extra", "-verbose"},
      {"--", "-verbose"},
      {"-", "-check=yes"},
      {"-check", "false", "-since"},
  };
  for (const auto& tail : cases) {
    // A port nothing listens on, and check mode, so that no run touches a
    // database.
    std::vector<std::string> args = {"-check", "-vorn-db-url", "(127.0.0.1:1)/none"};
    args.insert(args.end(), tail.begin(), tail.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = RunTool(args);
    // The run reached the connection, which fails.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error [connect tcp 127.0.0.1:1: Connection refused]\n");
    EXPECT_EQ(r.err.find("Usage of"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("flag"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tavrick
