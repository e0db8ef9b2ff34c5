// readTimeout bounds every wait for the server while connecting too, not
// only statements: a server that accepts and then says nothing (frozen,
// overloaded) must not hold the tool for ever when it reconnects mid-pass.
#include <gtest/gtest.h>

#include <chrono>

#include "conn/db.h"
#include "support/fake_server.h"
#include "support/recording_sink.h"
#include "support/wire_packets.h"

namespace tavrick::conn {
namespace {

namespace wire = tavrick::testing::wire;
using std::chrono::seconds;

TEST(ReadTimeoutFakeTest, SilentServerFailsTheConnectWithinTheReadTimeout) {
  struct Case {
    const char* what;
    bool greets;  // the greeting comes, the login is never answered
    const char* message;  // 110: timed out
  } cases[] = {
      {"no greeting", false, "read greeting: i/o timeout"},
      {"no answer to the login", true, "Lost connection to server at 'reading authorization packet', system error: 110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeServer server;
    if (c.greets) {
      server.Connection().SendPacket(wire::GreetingPayload()).Read().Hold(seconds(10));
    } else {
      server.Connection().Hold(seconds(10));
    }
    ASSERT_TRUE(server.Start());
    testing::RecordingSink err;
    auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<Db>> db =
        Db::Connect("u", "pw", "(127.0.0.1:" + std::to_string(server.port()) + ")/x?readTimeout=1s", err);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.status().message(), c.message);
    EXPECT_LT(took, seconds(8)) << db.status().message();
  }
}

}  // namespace
}  // namespace tavrick::conn
