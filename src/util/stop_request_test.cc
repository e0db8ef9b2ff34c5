#include "util/stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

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
      {"a second signal only cuts the grace short",
       [] {
         InstallStopHandlers(60, 60);
         raise(SIGINT);
         raise(SIGTERM);
         _exit(StopRequested() ? 0 : 1);
       },
       0},
      {"a third signal ends it at once",
       [] {
         InstallStopHandlers(60, 60);
         raise(SIGINT);
         raise(SIGTERM);
         raise(SIGHUP);
       },
       128 + SIGHUP},
      {"the run ends by the signal that came last",
       [] {
         InstallStopHandlers(60, 60);
         raise(SIGINT);
         raise(SIGTERM);
         EndByStopSignal();
       },
       128 + SIGTERM},
      {"the last bound over, the first signal ends it",
       [] {
         InstallStopHandlers(1, 1);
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

// The bound a waiting thread learns of: the grace period after the first
// signal, or a second signal sooner; and a wait that is called off ends
// without a bound. Exit codes: 0 as expected, 1 too early, 2 too late.
TEST(StopRequestTest, TheBoundComesAfterTheGraceOrAtASecondSignal) {
  auto waited = [](bool second) {
    return [second] {
      InstallStopHandlers(1, 60);
      std::atomic<bool> over{false};
      bool bound = false;
      std::thread waiter([&] { bound = WaitForStopBound(over); });
      auto since = std::chrono::steady_clock::now();
      raise(SIGTERM);
      if (second) raise(SIGINT);
      waiter.join();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
      if (!bound) _exit(3);
      if (second) _exit(ms.count() < 500 ? 0 : 2);
      _exit(ms.count() < 900 ? 1 : ms.count() < 3000 ? 0 : 2);
    };
  };
  EXPECT_EQ(InChild(waited(false)), 0) << "the grace period over";
  EXPECT_EQ(InChild(waited(true)), 0) << "a second signal";
  EXPECT_EQ(InChild([] {
              InstallStopHandlers(1, 60);
              std::atomic<bool> over{false};
              bool bound = true;
              std::thread waiter([&] { bound = WaitForStopBound(over); });
              over.store(true);
              WakeStopWait();
              waiter.join();
              _exit(!bound && !StopRequested() ? 0 : 1);
            }),
            0)
      << "called off before any signal";
}

}  // namespace
}  // namespace tavrick
