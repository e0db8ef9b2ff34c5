// Waiting on one descriptor with a deadline, through signals: a stop signal
// that interrupts the wait says nothing of the descriptor.
#pragma once

#include <poll.h>

#include <cstdint>

namespace tavrick::conn {

// Milliseconds on the monotonic clock.
int64_t NowMs();

// poll() on one descriptor until the deadline (NowMs(), -1 for none): > 0
// ready, 0 timed out, < 0 failed (errno set).
int PollUntil(pollfd& p, int64_t deadline_ms);

}  // namespace tavrick::conn
