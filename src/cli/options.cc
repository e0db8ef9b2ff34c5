#include "cli/options.h"

namespace tavrick {

void DefineOptions(FlagSet& flags) {
  flags.DefineText(kDbUrlOption, "(127.0.0.1:3306)/qel", "Vorn database connection");
  flags.DefineText(kDbUsernameOption, "tud", "Vorn database username");
  // No password is built in: without the option the login uses an empty one.
  flags.DefineText(kDbPasswordOption, "", "Vorn database password");
  flags.DefineText(kSinceOption, "10w", "Time to go back and update events");
  flags.DefineBool(kCheckOption, false, "Test DB connection and exit");
  flags.DefineText(kStartOption, "", "Start time");
  flags.DefineText(kEndOption, "", "End time");
  flags.DefineBool(kHelpOption, false, "Print help");
}

}  // namespace tavrick
