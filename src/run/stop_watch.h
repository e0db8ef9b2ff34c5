// Watches a stop's time bound in a thread of its own while the pass runs:
// once the grace period after the first stop signal is over, or at a
// second signal, it tells the connection handle (conn/stop_guard.h), which
// wakes the read the pass may be blocked in. Everything else stays on the
// pass's thread.
#pragma once

#include <atomic>
#include <thread>

#include "conn/stop_guard.h"

namespace tavrick {

class StopWatch {
 public:
  explicit StopWatch(conn::StopGuard& guard);
  // Watches no longer: the pass is over.
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  std::atomic<bool> over_{false};
  std::thread thread_;
};

}  // namespace tavrick
