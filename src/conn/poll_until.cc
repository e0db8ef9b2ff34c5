/*
 * Waits on one descriptor against a fixed deadline, so interrupted waits do not add up.
 */
#include "conn/poll_until.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

namespace tavrick::conn {

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int PollUntil(pollfd& p, int64_t deadline_ms) {
  for (;;) {
    int left = -1;
    // Worked out again after each EINTR; a passed deadline gives 0, as a negative timeout would
    // block forever.
    if (deadline_ms >= 0) left = static_cast<int>(std::max<int64_t>(0, deadline_ms - NowMs()));
    int n = ::poll(&p, 1, left);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace tavrick::conn
