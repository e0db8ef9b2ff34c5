#include "util/stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace tavrick {
namespace {

// Runs `body` in a child process (the handlers and the flag are process
// state) and gives how it ended: its exit code, or 128 + the signal.
int InChild(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // As the tool starts from a shell, not as the tests were started.
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) signal(sig, SIG_DFL);
    body();
    _exit(100);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(StopRequestTest, SignalsAskToStopAndThenEndTheProcess) {
  struct Case {
    const char* name;
    std::function<void()> body;
    int ended;
  } cases[] = {
      {"the first signal only sets the flag",
       [] {
         InstallStopHandlers();
         raise(SIGTERM);
         _exit(StopRequested() ? 0 : 1);
       },
       0},
      {"the run ends by the signal that came",
       [] {
         InstallStopHandlers();
         raise(SIGHUP);
         EndByStopSignal();
       },
       128 + SIGHUP},
      {"without a signal the run ends as it would",
       [] {
         InstallStopHandlers();
         EndByStopSignal();
         _exit(StopRequested() ? 1 : 0);
       },
       0},
      {"a second signal ends it at once",
       [] {
         InstallStopHandlers(60);
         raise(SIGINT);
         raise(SIGTERM);
       },
       128 + SIGTERM},
      {"the grace period over, the first signal ends it",
       [] {
         InstallStopHandlers(1);
         raise(SIGINT);
         for (int i = 0; i < 30; ++i) sleep(1);
       },
       128 + SIGINT},
      {"a signal ignored at the start stays ignored",
       [] {
         signal(SIGHUP, SIG_IGN);
         InstallStopHandlers();
         raise(SIGHUP);
         _exit(StopRequested() ? 1 : 0);
       },
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(InChild(c.body), c.ended) << c.name;
}

}  // namespace
}  // namespace tavrick
