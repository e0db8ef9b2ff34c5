#include "run/run.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <ctime>

#include "cli/config.h"
#include "run/run_sequence.h"
#include "timefmt/local_zone.h"
#include "util/sink.h"
#include "util/stop_request.h"

namespace tavrick {

int RunMain(int argc, char** argv) {
  // The password sits in this process's memory from now on: no core dump
  // may hold it, and other users get no /proc/PID/mem or environ. A failure
  // (a kernel or sandbox that refuses the call) leaves the run as safe as
  // it was before this call, so it is not worth failing the run for.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  InstallStopHandlers();
  InitLocalZone(std::getenv("TZ"));
  Streams streams = StdStreams();
  Config config;
  InitOutcome outcome = initConfig(argc, argv, config, streams);
  if (outcome.exit_status) return *outcome.exit_status;
  if (outcome.help) {
    printHelp(streams.out);
    return EndRun(streams, 0);
  }
  int status = EndRun(streams, RunSequence(config, outcome.check, streams, static_cast<int64_t>(std::time(nullptr))));
  // Asked to stop, the run has finished what its lines promised: it now
  // ends as the signal would have ended it, whatever the status.
  EndByStopSignal();
  return status;
}

}  // namespace tavrick
