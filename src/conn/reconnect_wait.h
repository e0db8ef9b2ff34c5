// How long the connection handle keeps trying to open a connection once
// the one it held was lost: a restart or a failover of the server then
// costs a pause rather than the rest of the window, and a server that
// stays away ends the pass about half a minute later. The attempts back
// off, with jitter, so that a server starting up is not met by a stream of
// logins, and a stop signal ends the wait at once.
#pragma once

#include <cstdint>
#include <optional>

namespace tavrick::conn {

// The whole wait, from the first attempt that failed.
inline constexpr int64_t kReconnectForMs = 30000;

class ReconnectWait {
 public:
  // After an attempt to open a connection failed: sleeps before the next
  // and gives true, or gives false once the wait is spent or a stop was
  // asked for. The wait counts from the first failure since a connection
  // was last had; once it is spent, each later call gives false at once.
  bool BeforeNextAttempt();
  // A connection was had: the next loss gets the whole wait again.
  void Reset();
  // Failures met since a connection was last had.
  bool waiting() const { return since_.has_value(); }
  int64_t waited_ms() const;

 private:
  std::optional<int64_t> since_;
  int pauses_ = 0;
};

// The pause before attempt `attempt` + 1 (attempt >= 1): 100 ms doubling
// to 2 s, each up to half as long again at random.
int64_t ReconnectPauseMs(int attempt, uint32_t random);

}  // namespace tavrick::conn
