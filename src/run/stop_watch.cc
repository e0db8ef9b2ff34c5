#include "run/stop_watch.h"

#include <signal.h>

#include "util/stop_request.h"

namespace tavrick {

StopWatch::StopWatch(conn::StopGuard& guard) {
  // The thread inherits this mask: the stop signals' handlers, the last
  // bound's and Ctrl-Z (held back while a transaction is open) stay with
  // the pass's thread.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGTSTP}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  thread_ = std::thread([this, &guard] {
    if (WaitForStopBound(over_)) guard.PassBound();
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

StopWatch::~StopWatch() {
  over_.store(true);
  WakeStopWait();
  thread_.join();
}

}  // namespace tavrick
