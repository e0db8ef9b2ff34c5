#include "run/run.h"

#include <cstdlib>
#include <ctime>

#include "cli/config.h"
#include "run/run_sequence.h"
#include "timefmt/local_zone.h"
#include "util/sink.h"

namespace tavrick {

int RunMain(int argc, char** argv) {
  InitLocalZone(std::getenv("TZ"));
  Streams streams = StdStreams();
  Config config;
  InitOutcome outcome = initConfig(argc, argv, config, streams);
  if (outcome.exit_status) return *outcome.exit_status;
  if (outcome.help) {
    printHelp(streams.out);
    return 0;
  }
  return RunSequence(config, outcome.check, streams, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace tavrick
