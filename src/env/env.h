// What the pass asks of the operating system, behind one interface: the
// clock, sleeping, randomness, whether a stop was asked for, and holding
// Ctrl-Z while a transaction is open. Tests put a fake in its place.
#pragma once

#include <cstdint>

namespace tavrick {

class Env {
 public:
  virtual ~Env() = default;
  // Milliseconds on a monotonic clock.
  virtual int64_t NowMs() = 0;
  // Sleeps the whole time, through signals.
  virtual void SleepMs(int64_t ms) = 0;
  virtual uint32_t Random() = 0;
  // True once a stop signal came (util/stop_request.h).
  virtual bool StopRequested() = 0;
  // While held, Ctrl-Z (SIGTSTP) waits: stopped inside a transaction the
  // tool would hold its rows locked until resumed.
  virtual void HoldStops(bool hold) = 0;

  // The process's own, unless a test put another in its place.
  static Env& Default();
};

// Puts `env` in the default's place for the life of this object.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

// The pause before a page's transaction goes again: 25 to 100 ms, doubling
// with every attempt after the first, from one random number.
int64_t BackoffMs(int attempt, uint32_t random);

}  // namespace tavrick
