/*
 * Runs one thread that waits for the stop's bound and tells the guard, until the destructor joins
 * it.
 */
#include "run/stop_watch.h"

#include "util/stop_request.h"

namespace tavrick {

StopWatch::StopWatch(conn::StopGuard& guard)
    : thread_(ThreadAwayFromStopSignals([this, &guard] {
        if (WaitForStopBound(over_)) guard.PassBound();
      })) {}

StopWatch::~StopWatch() {
  over_.store(true);
  WakeStopWait();
  thread_.join();
}

}  // namespace tavrick
