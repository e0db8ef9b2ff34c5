#include "cli/config.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "cli/options.h"
#include "since/parse.h"

namespace tavrick {
namespace {

// Overwrites every password value in the process's own argument memory, so
// that from here on other users cannot read it from /proc/PID/cmdline or ps.
// Before this (the loader's few milliseconds) they can: the socket login is
// the way to keep a password off the command line. The option name before
// "=" stays; only the value's bytes become 'x'.
void ScrubPasswords(const FlagSet& flags, char** args) {
  for (const ValueSource& source : flags.Sources(kDbPasswordOption)) {
    char* value = args[source.arg] + source.offset;
    std::memset(value, 'x', std::strlen(value));
  }
}

}  // namespace

InitOutcome initConfig(int argc, char** argv, Config& config, Streams streams) {
  FlagSet flags(streams.err);
  DefineOptions(flags);
  flags.SetUsage([&streams] { Usage(streams.err); });

  char** args = argc > 1 ? argv + 1 : argv;
  std::vector<std::string_view> views(args, args + (argc > 1 ? argc - 1 : 0));
  const FlagSet::Outcome parsed = flags.Parse(views);
  // The values are copies by now; scrub even when the run ends here.
  ScrubPasswords(flags, args);

  InitOutcome outcome;
  if (parsed == FlagSet::Outcome::kError) {
    outcome.exit_status = 2;
    return outcome;
  }
  if (parsed == FlagSet::Outcome::kHelp) {
    outcome.exit_status = 0;
    return outcome;
  }
  config.dbUrl = flags.Text(kDbUrlOption);
  config.dbUsername = flags.Text(kDbUsernameOption);
  config.dbPassword = flags.Text(kDbPasswordOption);
  outcome.password_given = !flags.Sources(kDbPasswordOption).empty();
  config.lookBack = parse(flags.Text(kSinceOption));
  config.startText = flags.Text(kStartOption);
  config.endText = flags.Text(kEndOption);
  outcome.check = flags.Bool(kCheckOption);
  outcome.help = flags.Bool(kHelpOption);
  return outcome;
}

}  // namespace tavrick
