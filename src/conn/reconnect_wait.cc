#include "conn/reconnect_wait.h"

#include <algorithm>

#include "env/env.h"

namespace tavrick::conn {
namespace {

constexpr int64_t kFirstPauseMs = 100;
constexpr int64_t kLongestPauseMs = 2000;
// Slept in slices so that a stop signal is seen within one: the pass has
// a few seconds to end once asked.
constexpr int64_t kSliceMs = 100;

}  // namespace

int64_t ReconnectPauseMs(int attempt, uint32_t random) {
  int64_t base = kLongestPauseMs;
  if (attempt < 6) base = std::min(kLongestPauseMs, kFirstPauseMs << std::max(attempt - 1, 0));
  return base + static_cast<int64_t>(random % static_cast<uint32_t>(base / 2 + 1));
}

bool ReconnectWait::BeforeNextAttempt() {
  Env& env = Env::Default();
  int64_t now = env.NowMs();
  if (!since_) since_ = now;
  int64_t left = *since_ + kReconnectForMs - now;
  if (left <= 0 || env.StopRequested()) return false;
  int64_t pause = std::min(left, ReconnectPauseMs(++pauses_, env.Random()));
  for (int64_t slept = 0; slept < pause;) {
    int64_t slice = std::min(kSliceMs, pause - slept);
    env.SleepMs(slice);
    slept += slice;
    if (env.StopRequested()) return false;
  }
  return true;
}

void ReconnectWait::Reset() {
  since_.reset();
  pauses_ = 0;
}

int64_t ReconnectWait::waited_ms() const { return since_ ? Env::Default().NowMs() - *since_ : 0; }

}  // namespace tavrick::conn
