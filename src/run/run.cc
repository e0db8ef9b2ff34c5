#include "run/run.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <ctime>

#include "cli/config.h"
#include "cli/password_source.h"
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
  if (!outcome.password_given) {
    // Off the command line, where every local user could read it.
    Result<std::optional<std::string>> password = ReadPasswordSource(
        {.credentials_directory = std::getenv("CREDENTIALS_DIRECTORY"),
         .password_file = std::getenv(kPasswordFileVariable)});
    if (!password.ok()) return EndRun(streams, ConnectionFailed(streams, password.status()));
    if (*password) config.dbPassword = std::move(**password);
  }
  int status = EndRun(streams, RunSequence(config, outcome.check, streams, static_cast<int64_t>(std::time(nullptr))));
  // Asked to stop, the run has finished what its lines promised: it now
  // ends as the signal would have ended it, whatever the status.
  EndByStopSignal();
  return status;
}

}  // namespace tavrick
