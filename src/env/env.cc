/*
 * Supplies the process-wide Env from POSIX calls, and the retry pause arithmetic. Callers reach
 * whichever Env the one pointer behind Current() names. ScopedEnv swaps that pointer and restores
 * the one it found, so nested scopes must end in reverse order.
 */
#include "env/env.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>

#include "util/stop_request.h"

namespace tavrick {
namespace {

class PosixEnv : public Env {
 public:
  PosixEnv() : random_(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr))) {}

  int64_t NowMs() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  void SleepMs(int64_t ms) override {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so the retry after a signal sleeps only the
    // rest.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  uint32_t Random() override { return static_cast<uint32_t>(random_()); }
  bool StopRequested() override { return tavrick::StopRequested(); }
  void HoldStops(bool hold) override {
    // A signal blocked meanwhile stays pending and stops the tool once the
    // hold ends.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
  }

 private:
  std::minstd_rand random_;
};

Env*& Current() {
  static PosixEnv posix;
  static Env* current = &posix;
  return current;
}

}  // namespace

Env& Env::Default() { return *Current(); }

ScopedEnv::ScopedEnv(Env& env) : previous_(Current()) { Current() = &env; }

ScopedEnv::~ScopedEnv() { Current() = previous_; }

int64_t BackoffMs(int attempt, uint32_t random) {
  // The remainder is 0 to 75, so attempt 1 gives 25 to 100 ms; attempt 3 with random 75 gives 100
  // << 2 = 400.
  return static_cast<int64_t>(25 + random % 76) << (attempt > 1 ? attempt - 1 : 0);
}

}  // namespace tavrick
