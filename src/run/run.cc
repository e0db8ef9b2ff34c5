#include "run/run.h"

#include "cli/config.h"
#include "util/sink.h"

namespace tavrick {

int RunMain(int argc, char** argv) {
  Streams streams = StdStreams();
  Config config;
  InitOutcome outcome = initConfig(argc, argv, config, streams);
  if (outcome.exit_status) return *outcome.exit_status;
  if (outcome.help) {
    printHelp(streams.out);
    return 0;
  }
  // The connection, the window and the pass follow.
  return 0;
}

}  // namespace tavrick
