#include "conn/reconnect_wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "conn/db.h"
#include "conn/fault.h"
#include "support/fake_env.h"
#include "support/private_server.h"
#include "support/recording_sink.h"

namespace tavrick::conn {
namespace {

using tavrick::testing::FakeEnv;
using tavrick::testing::RecordingSink;

TEST(ReconnectWaitTest, PausesDoubleFromATenthToTwoSecondsWithUpToHalfAgain) {
  struct Case {
    int attempt;
    uint32_t random;
    int64_t pause;
  } cases[] = {
      {1, 0, 100}, {1, 50, 150}, {1, 51, 100}, {2, 0, 200}, {3, 7, 407},
      {5, 0, 1600}, {6, 0, 2000}, {6, 1000, 3000}, {60, 1001, 2000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReconnectPauseMs(c.attempt, c.random), c.pause) << c.attempt << " " << c.random;
}

// Attempts until the wait gives up; the first attempt is the caller's.
int AttemptsUntilSpent(ReconnectWait& wait) {
  int attempts = 1;
  while (wait.BeforeNextAttempt()) ++attempts;
  return attempts;
}

TEST(ReconnectWaitTest, TriesAgainForThirtySecondsInAll) {
  for (uint32_t random : {0u, 999u}) {
    SCOPED_TRACE(random);
    FakeEnv env;
    env.random = random;
    ScopedEnv scoped(env);
    ReconnectWait wait;
    // 0.1 + 0.2 + 0.4 + 0.8 + 1.6 s, then 2 s (3 s with the most jitter)
    // each, the last cut short at the end of the wait.
    EXPECT_EQ(AttemptsUntilSpent(wait), random == 0 ? 20 : 15);
    EXPECT_EQ(env.now, kReconnectForMs);
    // Slept in slices, so that a stop is seen within a tenth of a second.
    EXPECT_LE(*std::max_element(env.slept.begin(), env.slept.end()), 100);
    // Spent: the next failure gives up at once, until a connection is had.
    size_t sleeps = env.slept.size();
    EXPECT_FALSE(wait.BeforeNextAttempt());
    EXPECT_EQ(env.slept.size(), sleeps);
    wait.Reset();
    EXPECT_FALSE(wait.waiting());
    EXPECT_EQ(AttemptsUntilSpent(wait), random == 0 ? 20 : 15);
    EXPECT_EQ(env.now, 2 * kReconnectForMs);
  }
}

TEST(ReconnectWaitTest, AStopEndsTheWaitAtOnce) {
  FakeEnv env;
  ScopedEnv scoped(env);
  ReconnectWait wait;
  env.stop = true;
  EXPECT_FALSE(wait.BeforeNextAttempt());
  EXPECT_TRUE(env.slept.empty());

  env.stop = false;
  wait.Reset();
  env.on_sleep = [&] { env.stop = env.now >= 1234; };
  EXPECT_EQ(AttemptsUntilSpent(wait), 4);
  EXPECT_EQ(env.now, 1300);
}

// Polls until a connection to the port is refused: a killed server's
// sockets close only once its last thread is gone, after the script saw it
// go. False after ten seconds.
bool Refused(int port) {
  for (int i = 0; i < 1000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    if (refused) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The handle against a real server that goes away: a server back within
// the wait costs a pause; one that stays away fails the statement as "no
// connection" once the wait is spent, and each statement after it at once.
// The first connection of the run is never waited for.
TEST(ReconnectWaitTest, TheHandleWaitsForTheServerOnlyOnceItHadOne) {
  testing::PrivateServer server;
  ASSERT_TRUE(server.ok());
  const std::string url = "(127.0.0.1:" + std::to_string(server.info().port) + ")/";
  FakeEnv env;
  ScopedEnv scoped(env);
  RecordingSink err;
  Result<std::unique_ptr<Db>> db = Db::Connect(server.info().admin_user, server.info().admin_password, url, err);
  ASSERT_TRUE(db.ok()) << db.status().message();
  ASSERT_TRUE((*db)->Ping().ok());

  ASSERT_TRUE(server.Kill9());
  ASSERT_TRUE(Refused(server.info().port));
  bool restarted = false;
  env.on_sleep = [&] {
    if (env.now >= 2000 && !restarted) restarted = server.Restart();
  };
  Result<int64_t> back = (*db)->Exec("DO 1", {});
  EXPECT_TRUE(back.ok()) << back.status().message();
  EXPECT_TRUE(restarted);
  EXPECT_GE(env.now, 2000);
  EXPECT_LT(env.now, 4000);
  EXPECT_NE(err.text().find("; trying again for up to 30s\n"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("connected again after "), std::string::npos) << err.text();

  ASSERT_TRUE(server.Kill9());
  ASSERT_TRUE(Refused(server.info().port));
  env.on_sleep = nullptr;
  int64_t lost_at = env.now;
  Result<int64_t> gone = (*db)->Exec("DO 1", {});
  EXPECT_TRUE(NoNewConnection(gone.status())) << gone.status().message();
  EXPECT_EQ(gone.status().message(), "connect tcp 127.0.0.1:" + std::to_string(server.info().port) +
                                         ": Connection refused");
  EXPECT_EQ(env.now - lost_at, kReconnectForMs);
  EXPECT_NE(err.text().find("still no connection after 30s: connect tcp"), std::string::npos) << err.text();
  size_t sleeps = env.slept.size();
  EXPECT_TRUE(NoNewConnection((*db)->Exec("DO 1", {}).status()));
  EXPECT_EQ(env.slept.size(), sleeps);

  Result<std::unique_ptr<Db>> first = Db::Connect(server.info().admin_user, server.info().admin_password, url, err);
  EXPECT_FALSE(first.ok());
  EXPECT_FALSE(NoNewConnection(first.status()));
  EXPECT_EQ(env.slept.size(), sleeps);
}

}  // namespace
}  // namespace tavrick::conn
