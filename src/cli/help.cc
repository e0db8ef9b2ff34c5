// The help text (stdout) and the usage text (stderr).
#include "cli/config.h"
#include "cli/flags.h"
#include "cli/options.h"
#include "util/format.h"

namespace tavrick {

// Writes line by line, so the sink receives ten separate writes.
void printHelp(Sink& out) {
  static constexpr const char* kLines[] = {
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
  for (const char* line : kLines) out.Write(line);
}

void Usage(Sink& err) {
  err.Write(StrFormat("Usage of tavrick-unifier (%s):\n", TAVRICK_VERSION));
  // A fresh set is defined for printing, so the text shows the defaults whatever was parsed
  // before. Only PrintDefaults is called on it, so nothing is written twice.
  FlagSet flags(err);
  DefineOptions(flags);
  flags.PrintDefaults(err);
}

}  // namespace tavrick
