// Placeholder until the option parser lands.
#include "cli/config.h"

namespace tavrick {

InitOutcome initConfig(int, char**, Config&, Streams) { return {}; }
void printHelp(Sink&) {}
void Usage(Sink&) {}

}  // namespace tavrick
