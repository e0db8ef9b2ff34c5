// The built tavrick-unifier binary running in the background, for tests that
// must act while a run is going on: wait until its output shows a line, then
// stop the server, kill a connection, insert rows, stop or kill the tool...
//
//   ToolProcess tool(args, {{"TZ", "UTC"}});
//   ASSERT_TRUE(tool.WaitForOutput("Found 1000 events\n"));
//   ...
//   RunResult r = tool.Finish();
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace tavrick::testing {

class ToolProcess {
 public:
  // `out_pipe_bytes` sets the capacity of the standard output pipe (0 keeps
  // the system's): with a small one the tool blocks on its next lines as
  // soon as the test stops reading, and so cannot run ahead of the test.
  ToolProcess(const std::vector<std::string>& args,
              const std::map<std::string, std::optional<std::string>>& env = {}, int out_pipe_bytes = 0);
  // Kills the tool if it still runs.
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads the tool's output until standard output holds `text` (true), or
  // the tool closed its output or the time ran out (false).
  bool WaitForOutput(const std::string& text, double timeout_seconds = 60);
  // What was read so far.
  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }

  // Closes the reading end of the tool's standard output, like a reader
  // that went away: from then on its writes there fail with EPIPE. The tool
  // is stopped meanwhile and everything it wrote is read first, so out()
  // then holds exactly the lines whose writes succeeded.
  bool CloseOutput();

  // Reads the tool's output until the tool sleeps and has used no CPU for
  // 200 ms: it waits on something outside it (the server, most often), not
  // on its output and not for a processor. False if that took too long.
  bool WaitUntilBlocked(double timeout_seconds = 30);

  // Sends a signal to the tool (SIGSTOP, SIGCONT, SIGKILL...).
  bool Signal(int sig);

  // Reads to the end and waits for the exit; a tool still running after
  // the timeout is killed (status 128 + 9). Only the first call waits.
  RunResult Finish(double timeout_seconds = 120);

 private:
  // One poll round over both pipes; false once both are closed.
  bool Pump(int timeout_ms);

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  RunResult result_;
  bool finished_ = false;
};

}  // namespace tavrick::testing
