/*
 * Checks the retry pause at the ends of its range, and that a pass consults the Env which
 * ScopedEnv put in place.
 */
#include "env/env.h"

#include <gtest/gtest.h>

#include "reconcile/update_schedules.h"
#include "support/fake_env.h"
#include "support/fake_store.h"
#include "support/recording_sink.h"

namespace tavrick {
namespace {

using testing::FakeEnv;

TEST(EnvTest, BackoffDoublesFromAQuarterToATenthOfASecond) {
  EXPECT_EQ(BackoffMs(1, 0), 25);
  EXPECT_EQ(BackoffMs(1, 75), 100);
  // 76 % 76 is 0, so the pause wraps to its low end.
  EXPECT_EQ(BackoffMs(1, 76), 25);
  EXPECT_EQ(BackoffMs(2, 0), 50);
  EXPECT_EQ(BackoffMs(3, 75), 400);
}

TEST(EnvTest, ThePassAsksTheEnvWhetherToStop) {
  FakeEnv env;
  ScopedEnv scoped(env);
  EXPECT_EQ(&Env::Default(), &env);
  testing::FakeStore store;
  store.log = {testing::Row(1, 100)};
  store.schedule["L1/U1"] = "T1";
  // Set before the pass starts, so its first check already sees the stop.
  env.stop = true;
  testing::RecordingSink out;
  PassFailures failures;
  updateSchedules(store, out, 0, 1000, failures);
  // Asked to stop before the first page: no page is read.
  EXPECT_EQ(out.text(), "Start 0 end 1000\n");
  EXPECT_EQ(store.pages, 0);
}

}  // namespace
}  // namespace tavrick
