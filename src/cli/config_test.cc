/*
 * Runs initConfig over tables of argument vectors and checks what its caller sees: the filled
 * Config, the InitOutcome and the text on the two streams. Each case builds a writable argv and a
 * fresh result object, passes both through one helper, and compares the result with the expected
 * values. The tables cover finished parses, option errors (status 2) and the -h request (status
 * 0). The last two tests look at argv itself after the call, because initConfig overwrites
 * password bytes in place.
 */
#include "cli/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/recording_sink.h"

namespace tavrick {
namespace {

using testing::RecordingSink;

// Nanoseconds, the unit of Config::lookBack. A day is 86400 * 10^9, far beyond 32 bits, so the
// products have to stay in int64_t.
constexpr int64_t kSec = 1000000000;
constexpr int64_t kHour = 3600 * kSec;
constexpr int64_t kDay = 24 * kHour;

// A writable argv with a program name in front, as the process gets it.
class Argv {
 public:
  // The pointers are taken only after the program name is in: the insert shifts the strings and
  // may reallocate them, which would leave earlier pointers dangling. For the same reason strings_
  // must not change afterwards.
  explicit Argv(std::vector<std::string> args) : strings_(std::move(args)) {
    strings_.insert(strings_.begin(), "tavrick-unifier");
    for (auto& s : strings_) ptrs_.push_back(s.data());
    // The language promises that argv[argc] is null. This entry is not counted by argc(), which is
    // why that method asks strings_ for the size.
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(strings_.size()); }
  char** argv() { return ptrs_.data(); }
  // Reads through the pointer that initConfig was given, up to the first NUL, so it shows the
  // bytes as the scrub left them. Index 0 is the program name.
  std::string arg(size_t i) const { return ptrs_[i]; }

 private:
  std::vector<std::string> strings_;
  // Points into strings_, so a copy of this object would still refer to the original's characters.
  std::vector<char*> ptrs_;
};

struct Parsed {
  Config config;
  InitOutcome outcome;
  RecordingSink out;
  RecordingSink err;
};

void Init(Argv& argv, Parsed& p) {
  p.outcome = initConfig(argv.argc(), argv.argv(), p.config, Streams{p.out, p.err});
}

// The expected usage comes from the same Usage function that the parser is set up to call. The
// tests therefore check when and where the text appears, not its wording.
std::string UsageText() {
  StringSink s;
  Usage(s);
  return s.text();
}

// Expected values; unset fields keep their defaults.
struct Want {
  // These defaults repeat the ones in DefineOptions and must change with them. A row that expects
  // {} says that no option took effect.
  std::string dbUrl = "(127.0.0.1:3306)/qel";
  std::string dbUsername = "tud";
  std::string dbPassword{};
  // The default text is "10w": 10 * 7 = 70 days.
  int64_t lookBack = 70 * kDay;
  std::string startText{};
  std::string endText{};
  bool check = false;
  bool help = false;
  bool password_given = false;
};

struct ParseCase {
  std::vector<std::string> args;
  Want want;
};

// Where an unknown -verbose follows "--" or "-", the absent error shows that parsing stopped
// before it. The 3M row counts a month as 31 days, 3 * 31 = 93, and "abc" yields one second rather
// than an error.
TEST(InitConfigTest, FillsConfigFromOptions) {
  const ParseCase cases[] = {
      {{}, {}},
      {{"-check"}, {.check = true}},
      {{"--check"}, {.check = true}},
      {{"-check", "false"}, {.check = true}},  // stops at the plain word
      {{"-check", "-check=false"}, {}},
      {{"extra", "-check"}, {}},
      {{"-", "-check"}, {}},
      {{"", "-check"}, {}},
      {{"--", "-check"}, {}},
      {{"-check", "--", "-verbose"}, {.check = true}},
      {{"-check", "-", "-verbose"}, {.check = true}},
      {{"-help"}, {.help = true}},
      {{"-help=false"}, {}},
      {{"-help", "-check"}, {.check = true, .help = true}},
      {{"-since=1d"}, {.lookBack = kDay}},
      {{"--since", "3M"}, {.lookBack = 93 * kDay}},
      {{"-since=1d", "-since", "36h"}, {.lookBack = 36 * kHour}},  // the last one counts
      {{"-since", "abc"}, {.lookBack = kSec}},
      // A text option takes the next argument whatever it looks like; "-check"
      // holds an h, so the look-back is one hour, and check is not set.
      {{"-since", "-check"}, {.lookBack = kHour}},
      {{"-start=a=b", "-end="}, {.startText = "a=b"}},
      {{"-start", "", "-end", "-h"}, {.endText = "-h"}},
      {{"-start", "2023-06-01 00:00:00", "--end=2023-06-01 23:59:59"},
       {.startText = "2023-06-01 00:00:00", .endText = "2023-06-01 23:59:59"}},
      {{"-vorn-db-url", "tcp(db:3306)/x", "-vorn-db-username=me", "--vorn-db-password", "pw"},
       {.dbUrl = "tcp(db:3306)/x", .dbUsername = "me", .dbPassword = "pw", .password_given = true}},
      {{"-vorn-db-username="}, {.dbUsername = ""}},
      // An empty password written out is given: no password file is read.
      {{"-vorn-db-password="}, {.password_given = true}},
      {{"-vorn-db-password", ""}, {.password_given = true}},
      {{"extra", "-vorn-db-password=pw"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Argv argv(c.args);
    Parsed p;
    Init(argv, p);
    // No status means the run goes on. That holds for -help too, which is an ordinary yes/no
    // option reported in outcome.help, unlike -h.
    EXPECT_EQ(p.outcome.exit_status, std::nullopt);
    EXPECT_EQ(p.err.text(), "");
    EXPECT_EQ(p.out.text(), "");
    EXPECT_EQ(p.config.dbUrl, c.want.dbUrl);
    EXPECT_EQ(p.config.dbUsername, c.want.dbUsername);
    EXPECT_EQ(p.config.dbPassword, c.want.dbPassword);
    EXPECT_EQ(p.config.lookBack, c.want.lookBack);
    EXPECT_EQ(p.config.startText, c.want.startText);
    EXPECT_EQ(p.config.endText, c.want.endText);
    EXPECT_EQ(p.outcome.check, c.want.check);
    EXPECT_EQ(p.outcome.help, c.want.help);
    // Checked apart from dbPassword, since an empty password looks the same whether it was written
    // out or left at its default.
    EXPECT_EQ(p.outcome.password_given, c.want.password_given);
  }
}

TEST(InitConfigTest, EveryBooleanWord) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    Argv argv({std::string("-check=") + word});
    Parsed p;
    Init(argv, p);
    EXPECT_TRUE(p.outcome.check) << word;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The leading -check sets the option to yes first, so a no at the end must come from the word
    // and not from the default.
    Argv argv({"-check", std::string("-check=") + word});
    Parsed p;
    Init(argv, p);
    EXPECT_FALSE(p.outcome.check) << word;
    // A rejected word would also leave check false, because initConfig returns before it copies
    // the options. The missing status proves that the word was accepted.
    EXPECT_EQ(p.outcome.exit_status, std::nullopt) << word;
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

// The message names an option with one dash however many were typed, and without its value:
// --verbose=1=2 is reported as -verbose. Bytes in a name pass through raw, while a bad boolean
// value is quoted and escaped.
TEST(InitConfigTest, OptionErrorsWriteMessageThenUsage) {
  // Long enough to show that the message is not cut at some fixed buffer size.
  const std::string long_name(100000, 'v');
  const ErrorCase cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--verbose=1=2"}, "flag provided but not defined: -verbose"},
      {{"-Check"}, "flag provided but not defined: -Check"},
      {{"-H"}, "flag provided but not defined: -H"},
      {{"-\xff\xfe"}, "flag provided but not defined: -\xff\xfe"},
      {{"-" + long_name}, "flag provided but not defined: -" + long_name},
      {{"-check=yes"}, "invalid boolean value \"yes\" for -check: parse error"},
      {{"-check="}, "invalid boolean value \"\" for -check: parse error"},
      {{"--help=\xff"}, "invalid boolean value \"\\xff\" for -help: parse error"},
      {{"-help=\"\n"}, "invalid boolean value \"\\\"\\n\" for -help: parse error"},
      {{"-since"}, "flag needs an argument: -since"},
      {{"-check", "--vorn-db-password"}, "flag needs an argument: -vorn-db-password"},
      {{"---check"}, "bad flag syntax: ---check"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-help", "-verbose"}, "flag provided but not defined: -verbose"},
      // Only the first error is reported.
      {{"-verbose", "-check=yes"}, "flag provided but not defined: -verbose"},
  };
  const std::string usage = UsageText();
  for (const auto& c : cases) {
    // Shortened so that the row with the 100000-byte name does not flood the test log.
    SCOPED_TRACE(c.message.substr(0, 80));
    Argv argv(c.args);
    Parsed p;
    Init(argv, p);
    EXPECT_EQ(p.outcome.exit_status, 2);
    // Must be fatal: the next check reads element 0.
    ASSERT_FALSE(p.err.writes().empty());
    EXPECT_EQ(p.err.writes()[0], c.message + "\n");  // one write, line break included
    EXPECT_EQ(p.err.text(), c.message + "\n" + usage);
    EXPECT_EQ(p.out.text(), "");
  }
}

// -h is not among the defined options; the parser handles it itself, ignores a value such as "=x",
// and stops there, so the unknown -verbose after it is never reported. Only the usage is written,
// with no message before it.
TEST(InitConfigTest, HelpRequestWritesUsageAndEndsWithZero) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--h"}, {"-h=x"}, {"-h="}, {"-h", "-verbose"}, {"-check", "-help", "-h"},
  };
  const std::string usage = UsageText();
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Argv argv(args);
    Parsed p;
    Init(argv, p);
    EXPECT_EQ(p.outcome.exit_status, 0);
    EXPECT_EQ(p.err.text(), usage);
    EXPECT_EQ(p.out.text(), "");
  }
}

TEST(InitConfigTest, PasswordValuesAreOverwrittenInArgv) {
  // Indexes below count the program name as 0, so "secret" sits in argument 1 and the text after
  // "extra" in argument 8.
  Argv argv({"-vorn-db-password=secret", "-since", "-vorn-db-password=notapassword",
             "--vorn-db-password", "other", "-vorn-db-password=", "extra",
             "-vorn-db-password=later"});
  Parsed p;
  Init(argv, p);
  ASSERT_EQ(p.outcome.exit_status, std::nullopt);
  // The last value before "extra" counts, and that is the empty one from argument 6, not "other"
  // or "later".
  EXPECT_EQ(p.config.dbPassword, "");
  EXPECT_EQ(argv.arg(1), "-vorn-db-password=xxxxxx");
  EXPECT_EQ(argv.arg(3), "-vorn-db-password=notapassword");  // the since value
  EXPECT_EQ(argv.arg(4), "--vorn-db-password");
  EXPECT_EQ(argv.arg(5), "xxxxx");
  // An empty value has length 0, so the scrub writes nothing and the terminating NUL stays in
  // place.
  EXPECT_EQ(argv.arg(6), "-vorn-db-password=");
  EXPECT_EQ(argv.arg(8), "-vorn-db-password=later");  // after the end of the options

  Argv kept({"-vorn-db-password", "s3cret"});
  Parsed q;
  Init(kept, q);
  // The real password survives in the config because Parse stored a copy before the argument was
  // overwritten.
  EXPECT_EQ(q.config.dbPassword, "s3cret");
  EXPECT_EQ(kept.arg(2), "xxxxxx");
}

// The scrub has to come before initConfig's early return for errors. Here the password is parsed
// first and the unknown option then ends the run with status 2.
TEST(InitConfigTest, PasswordIsOverwrittenWhenParsingFails) {
  Argv argv({"--vorn-db-password=s3cret", "-verbose"});
  Parsed p;
  Init(argv, p);
  EXPECT_EQ(p.outcome.exit_status, 2);
  EXPECT_EQ(argv.arg(1), "--vorn-db-password=xxxxxx");
}

}  // namespace
}  // namespace tavrick
