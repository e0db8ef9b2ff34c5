// Greetings and logins a real server will not produce on demand, scripted
// on a fake server. The tool reads each greeting on a connection of its own
// before the login connection, so scripts come in pairs.
#include <gtest/gtest.h>

#include <chrono>

#include "conn/db.h"
#include "support/fake_server.h"
#include "support/recording_sink.h"
#include "support/wire_packets.h"

namespace tavrick::conn {
namespace {

namespace wire = tavrick::testing::wire;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tavrick::testing::FakeServer;
using tavrick::testing::RecordingSink;

const char* const kPassword = "S3cret-pw!";

wire::Greeting Greeting(uint32_t caps = wire::kDefaultCapabilities, std::string plugin = "mysql_native_password") {
  wire::Greeting g;
  g.capabilities = caps;
  g.auth_plugin = std::move(plugin);
  return g;
}

class LoginFakeTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<Db>> Connect(const std::string& params = "") {
    EXPECT_TRUE(server_.Start());
    std::string url = "(127.0.0.1:" + std::to_string(server_.port()) + ")/x" + (params.empty() ? "" : "?" + params);
    return Db::Connect("user", kPassword, url, err_);
  }
  // Every byte any connection sent.
  std::string AllSent() {
    std::string all;
    for (int i = 0; i < server_.accepted(); ++i) all += server_.received(static_cast<size_t>(i)).raw;
    return all;
  }
  FakeServer server_;
  RecordingSink err_;
};

TEST_F(LoginFakeTest, GreetingRefusalsBeforeAnythingIsSent) {
  struct Case {
    std::string greeting;
    const char* want;
  } cases[] = {
      {[] { wire::Greeting g = Greeting(); g.protocol_version = 9; return wire::GreetingPayload(g); }(),
       "unsupported protocol version 9. Version 10 or higher is required"},
      {wire::GreetingPayload(Greeting(wire::kDefaultCapabilities & ~wire::kProtocol41)),
       "MySQL server does not support required protocol 41+"},
      {wire::ErrPayload(1040, "Too many connections", std::nullopt), "Error 1040: Too many connections"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.Connection().SendPacket(c.greeting).Hold(seconds(5));
    ASSERT_TRUE(server.Start());
    std::string url = "(127.0.0.1:" + std::to_string(server.port()) + ")/x";
    Result<std::unique_ptr<Db>> db = Db::Connect("user", kPassword, url, err_);
    ASSERT_FALSE(db.ok()) << c.want;
    EXPECT_EQ(db.status().message(), c.want);
    EXPECT_TRUE(server.WaitDone(seconds(5)));
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(server.received(0).raw, "");
  }
}

TEST_F(LoginFakeTest, TlsAskedButNotOfferedIsRefusedBeforeCredentials) {
  for (const char* tls : {"true", "skip-verify", "SKIP-VERIFY"}) {
    FakeServer server;
    server.Connection().SendPacket(wire::GreetingPayload(Greeting())).Hold(seconds(5));
    ASSERT_TRUE(server.Start());
    std::string url = "(127.0.0.1:" + std::to_string(server.port()) + ")/x?tls=" + tls;
    Result<std::unique_ptr<Db>> db = Db::Connect("user", kPassword, url, err_);
    ASSERT_FALSE(db.ok()) << tls;
    EXPECT_EQ(db.status().message(), "TLS requested but server does not support TLS");
    EXPECT_TRUE(server.WaitDone(seconds(5)));
    EXPECT_EQ(server.accepted(), 1) << "no login connection may follow";
  }
}

// With preferred, or with the fallback allowed, the login goes on plain, and
// the password still never crosses the wire in clear.
TEST_F(LoginFakeTest, PlainFallbackWhenAllowed) {
  for (const char* params : {"tls=preferred", "tls=true&allowFallbackToPlaintext=true",
                             "tls=skip-verify&allowFallbackToPlaintext=1"}) {
    FakeServer server;
    server.Connection().SendPacket(wire::GreetingPayload(Greeting())).Hold(seconds(5));
    server.Connection()
        .SendPacket(wire::GreetingPayload(Greeting()))
        .Read()
        .SendPacket(wire::OkPayload())
        .Read()
        .SendPacket(wire::OkPayload())
        .Hold(seconds(5));
    ASSERT_TRUE(server.Start());
    std::string url = "(127.0.0.1:" + std::to_string(server.port()) + ")/x?" + params;
    Result<std::unique_ptr<Db>> db = Db::Connect("user", kPassword, url, err_);
    ASSERT_TRUE(db.ok()) << params << ": " << db.status().message();
    db->reset();
    EXPECT_TRUE(server.WaitDone(seconds(5)));
    std::string login = server.received(1).packets.at(0);
    EXPECT_NE(login.find("user"), std::string::npos);
    EXPECT_EQ(login.find(kPassword), std::string::npos) << params;
  }
}

// A full caching_sha2_password exchange without TLS asks for the server's
// key instead of sending the password.
TEST_F(LoginFakeTest, ShaExchangeWithoutTlsDoesNotSendThePassword) {
  server_.Connection().SendPacket(wire::GreetingPayload(Greeting(wire::kDefaultCapabilities, "caching_sha2_password"))).Hold(seconds(5));
  server_.Connection()
      .SendPacket(wire::GreetingPayload(Greeting(wire::kDefaultCapabilities, "caching_sha2_password")))
      .Read()
      .SendPacket(std::string("\x01\x04", 2))  // full authentication needed
      .Read()
      .Close();
  Result<std::unique_ptr<Db>> db = Connect();
  EXPECT_FALSE(db.ok());
  EXPECT_TRUE(server_.WaitDone(seconds(5)));
  ASSERT_GE(server_.received(1).packets.size(), 2u);
  EXPECT_EQ(server_.received(1).packets[1], std::string("\x02", 1));  // the public key request
  EXPECT_EQ(AllSent().find(kPassword), std::string::npos);
}

TEST_F(LoginFakeTest, ClearTextMethodOnlyWhenAllowed) {
  for (bool allowed : {false, true}) {
    FakeServer server;
    server.Connection().SendPacket(wire::GreetingPayload(Greeting())).Hold(seconds(5));
    server.Connection()
        .SendPacket(wire::GreetingPayload(Greeting()))
        .Read()
        .SendPacket(wire::AuthSwitchPayload("mysql_clear_password", ""))
        .Read(milliseconds(2000))
        .SendPacket(wire::OkPayload())
        .Read()
        .SendPacket(wire::OkPayload())
        .Hold(seconds(5));
    ASSERT_TRUE(server.Start());
    std::string url = "(127.0.0.1:" + std::to_string(server.port()) + ")/x" +
                      (allowed ? "?allowCleartextPasswords=true" : "");
    Result<std::unique_ptr<Db>> db = Db::Connect("user", kPassword, url, err_);
    EXPECT_EQ(db.ok(), allowed) << (db.ok() ? "" : db.status().message());
    db = Status();
    server.WaitDone(seconds(5));
    bool sent_clear = server.received(1).raw.find(kPassword) != std::string::npos;
    EXPECT_EQ(sent_clear, allowed);
  }
}

TEST_F(LoginFakeTest, UnusableFirstMethodFallsBackToNative) {
  server_.Connection().SendPacket(wire::GreetingPayload(Greeting(wire::kDefaultCapabilities, "client_ed25519"))).Hold(seconds(5));
  server_.Connection()
      .SendPacket(wire::GreetingPayload(Greeting(wire::kDefaultCapabilities, "client_ed25519")))
      .Read()
      // As a server does for a login naming another method: switch to it.
      .SendPacket(wire::AuthSwitchPayload("mysql_native_password", std::string("01234567890123456789") + '\0'))
      .Read()
      .SendPacket(wire::OkPayload())
      .Read()
      .SendPacket(wire::OkPayload())
      .Hold(seconds(5));
  Result<std::unique_ptr<Db>> db = Connect();
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_NE(err_.text().find("could not use requested auth plugin 'client_ed25519'"), std::string::npos) << err_.text();
  EXPECT_EQ(err_.text().rfind("[mysql] ", 0), 0u);
  db = Status();
  server_.WaitDone(seconds(5));
  EXPECT_NE(server_.received(1).packets.at(0).find("mysql_native_password"), std::string::npos);
  EXPECT_EQ(server_.received(1).packets.at(1).size(), 20u);  // the scrambled password
}

TEST_F(LoginFakeTest, SilentServerFailsWithinTheTimeout) {
  server_.Connection().Hold(seconds(10));  // accepts, never greets
  auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Db>> db = Connect("timeout=500ms");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.status().message(), "read greeting: i/o timeout");
  EXPECT_LT(took, seconds(5));
}

TEST_F(LoginFakeTest, ReadTimeoutEndsAStatementThatGetsNoAnswer) {
  server_.Connection().SendPacket(wire::GreetingPayload(Greeting())).Hold(seconds(5));
  server_.Connection()
      .SendPacket(wire::GreetingPayload(Greeting()))
      .Read()
      .SendPacket(wire::OkPayload())
      .Read()
      .SendPacket(wire::OkPayload())
      .Read()  // the statement, never answered
      .Hold(seconds(10));
  Result<std::unique_ptr<Db>> db = Connect("readTimeout=1s");
  ASSERT_TRUE(db.ok()) << db.status().message();
  auto start = std::chrono::steady_clock::now();
  Result<int64_t> r = (*db)->Exec("DO 1", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "invalid connection");
  EXPECT_LT(took, seconds(8));
  EXPECT_NE(err_.text().find("[mysql] "), std::string::npos);
}

}  // namespace
}  // namespace tavrick::conn
