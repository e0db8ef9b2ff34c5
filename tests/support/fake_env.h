// A clock that moves only when slept on, and a stop flag set by the test.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "env/env.h"

namespace tavrick::testing {

class FakeEnv : public Env {
 public:
  int64_t NowMs() override { return now; }
  void SleepMs(int64_t ms) override {
    slept.push_back(ms);
    now += ms;
    if (on_sleep) on_sleep();
  }
  uint32_t Random() override { return random; }
  bool StopRequested() override { return stop; }
  void HoldStops(bool hold) override { holds.push_back(hold); }
  int64_t now = 0;
  uint32_t random = 0;
  bool stop = false;
  std::vector<int64_t> slept;
  std::vector<bool> holds;
  // Runs after each sleep, the clock moved on.
  std::function<void()> on_sleep;
};

}  // namespace tavrick::testing
