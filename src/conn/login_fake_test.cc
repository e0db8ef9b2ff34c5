// Greetings and logins a real server will not produce on demand, scripted
// on a fake server. The tool looks at the greeting on the login connection
// itself: one connection per connect.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "conn/db.h"
#include "conn/native_fallback.h"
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

// Greets, accepts the login and answers the command after it.
FakeServer::Script& AcceptLogin(FakeServer::Script& script) {
  return script.SendPacket(wire::GreetingPayload(Greeting())).Read().SendPacket(wire::OkPayload()).Read().SendPacket(
      wire::OkPayload());
}

class LoginFakeTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<Db>> Connect(const std::string& params = "") {
    EXPECT_TRUE(server_.Start());
    std::string url = "(127.0.0.1:" + std::to_string(server_.port()) + ")/x" + (params.empty() ? "" : "?" + params);
    return Db::Connect("user", kPassword, url, err_);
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
    EXPECT_EQ(server.received(0).raw, "") << c.want;
    EXPECT_TRUE(server.received(0).client_closed) << c.want;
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
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(server.received(0).raw, "") << tls << ": nothing may be sent, not even a TLS request";
  }
}

// With preferred, or with the fallback allowed, the login goes on plain, and
// the password still never crosses the wire in clear.
TEST_F(LoginFakeTest, PlainFallbackWhenAllowed) {
  for (const char* params : {"tls=preferred", "tls=true&allowFallbackToPlaintext=true",
                             "tls=skip-verify&allowFallbackToPlaintext=1"}) {
    FakeServer server;
    AcceptLogin(server.Connection())
        .Hold(seconds(5));
    ASSERT_TRUE(server.Start());
    std::string url = "(127.0.0.1:" + std::to_string(server.port()) + ")/x?" + params;
    Result<std::unique_ptr<Db>> db = Db::Connect("user", kPassword, url, err_);
    ASSERT_TRUE(db.ok()) << params << ": " << db.status().message();
    db->reset();
    EXPECT_TRUE(server.WaitDone(seconds(5)));
    std::string login = server.received(0).packets.at(0);
    EXPECT_NE(login.find("user"), std::string::npos);
    EXPECT_EQ(login.find(kPassword), std::string::npos) << params;
  }
}

TEST_F(LoginFakeTest, ClearTextMethodOnlyWhenAllowed) {
  for (bool allowed : {false, true}) {
    FakeServer server;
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
    bool sent_clear = server.received(0).raw.find(kPassword) != std::string::npos;
    EXPECT_EQ(sent_clear, allowed);
    // The reply to the switch: the password and its NUL.
    if (allowed) {
      EXPECT_EQ(server.received(0).packets.at(1), std::string(kPassword) + '\0');
    }
  }
}

// The login packet's fields the tests look at.
struct LoginPacket {
  uint8_t collation = 0;
  std::string user, auth, method;
};

LoginPacket ParseLogin(const std::string& p) {
  LoginPacket l;
  uint32_t caps = 0;
  for (int i = 0; i < 4; ++i) caps |= static_cast<uint32_t>(static_cast<unsigned char>(p.at(i))) << (8 * i);
  l.collation = static_cast<uint8_t>(p.at(8));
  size_t pos = 32, nul = p.find('\0', pos);
  l.user = p.substr(pos, nul - pos);
  pos = nul + 1;
  size_t len = static_cast<unsigned char>(p.at(pos++));  // length-encoded; short here
  l.auth = p.substr(pos, len);
  pos += len;
  if (caps & wire::kConnectWithDb) pos = p.find('\0', pos) + 1;
  if (caps & wire::kPluginAuth) l.method = p.substr(pos, p.find('\0', pos) - pos);
  return l;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) s += {digits[b >> 4], digits[b & 15]};
  return s;
}

// Both SHA-256 methods come from the library's plugin directory, beside the
// tool's own methods. Without TLS they ask for the server's key instead of
// sending the password: sha256_password in the login packet,
// caching_sha2_password once the server asks for a full exchange.
TEST_F(LoginFakeTest, ShaMethodsWithoutTlsDoNotSendThePassword) {
  for (bool caching : {false, true}) {
    std::string method = caching ? "caching_sha2_password" : "sha256_password";
    SCOPED_TRACE(method);
    FakeServer server;
    FakeServer::Script& script =
        server.Connection().SendPacket(wire::GreetingPayload(Greeting(wire::kDefaultCapabilities, method))).Read();
    if (caching) script.SendPacket(std::string("\x01\x04", 2)).Read();  // full authentication needed
    script.Close();
    ASSERT_TRUE(server.Start());
    std::string url = "(127.0.0.1:" + std::to_string(server.port()) + ")/x";
    Result<std::unique_ptr<Db>> db = Db::Connect("user", kPassword, url, err_);
    EXPECT_FALSE(db.ok());
    EXPECT_TRUE(server.WaitDone(seconds(5)));
    FakeServer::Received got = server.received(0);
    ASSERT_EQ(got.packets.size(), caching ? 2u : 1u);
    LoginPacket login = ParseLogin(got.packets[0]);
    EXPECT_EQ(login.method, method);
    if (caching)
      EXPECT_EQ(got.packets[1], std::string("\x02", 1));  // the public key request
    else
      EXPECT_EQ(login.auth, std::string("\x01", 1));
    EXPECT_EQ(got.raw.find(kPassword), std::string::npos);
  }
}

// A greeting naming a method the tool does not use: the login carries the
// native scramble of the password with the greeting's seed, and a server's
// request for the native method is answered with its new seed.
TEST_F(LoginFakeTest, UnusableFirstMethodLogsInWithTheNativeScramble) {
  server_.Connection()
      .SendPacket(wire::GreetingPayload(Greeting(wire::kDefaultCapabilities, "client_ed25519")))
      .Read()
      // As a server does for a login naming a method it does not know.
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
  FakeServer::Received got = server_.received(0);
  ASSERT_GE(got.packets.size(), 2u);
  LoginPacket login = ParseLogin(got.packets[0]);
  EXPECT_EQ(login.user, "user");
  EXPECT_EQ(login.method, kNativeFallbackMethod);
  // SHA1(pw) XOR SHA1(seed + SHA1(SHA1(pw))) for "S3cret-pw!", worked out
  // apart from the tool: with the greeting's seed, then the switch's.
  EXPECT_EQ(Hex(login.auth), "84fabd9b8285cad188bc464c65e61d926ae1cb14");
  EXPECT_EQ(Hex(got.packets[1]), "9e44a10f9c7d350b351618c615a6b611f5a632b2");
}

// A request to switch to a method the tool will not use fails the connect
// with that method's name, in printable text whatever the user name, from a
// server that takes a moment as from one that answers at once.
TEST_F(LoginFakeTest, RefusedSwitchNamesTheMethod) {
  for (bool prompt : {false, true}) {
    for (const char* method : {"client_ed25519", "mysql_clear_password", "dialog"}) {
      for (const std::string& user : {std::string("user"), std::string(40, 'u')}) {
        SCOPED_TRACE(std::string(method) + " for a user name of " + std::to_string(user.size()) +
                     (prompt ? ", prompt server" : ""));
        FakeServer server;
        server.Connection()
            .SendPacket(wire::GreetingPayload(Greeting()))
            .Read()
            .Sleep(milliseconds(prompt ? 0 : 100))
            .SendPacket(wire::AuthSwitchPayload(method, std::string("abcdefghijklmnopqrst") + '\0'))
            .Hold(seconds(5));
        ASSERT_TRUE(server.Start());
        std::string url = "(127.0.0.1:" + std::to_string(server.port()) + ")/x";
        Result<std::unique_ptr<Db>> db = Db::Connect(user, kPassword, url, err_);
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.status().message(),
                  "this authentication plugin is not supported: \"" + std::string(method) + "\"");
        for (char ch : db.status().message()) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << static_cast<int>(ch);
        db = Status();
        server.WaitDone(seconds(5));
        EXPECT_EQ(server.received(0).raw.find(kPassword), std::string::npos);
      }
    }
  }
}

// A greeting that never comes, or a stream that ends or breaks before all of
// it came, fails the connect in time and writes the client's diagnostic line.
TEST_F(LoginFakeTest, GreetingNotReadFailsWithADiagnostic) {
  std::string greeting = wire::Frame(0, wire::GreetingPayload(Greeting()));
  struct Case {
    const char* what;
    std::function<void(FakeServer::Script&)> script;
    const char* params;
    const char* message;
  } cases[] = {
      {"silent, timeout", [](FakeServer::Script& s) { s.Hold(seconds(10)); }, "timeout=500ms",
       "read greeting: i/o timeout"},
      {"reset", [](FakeServer::Script& s) { s.Reset(); }, "", "read greeting: Connection reset by peer"},
      {"closed", [](FakeServer::Script& s) { s.Close(); }, "", "read greeting: unexpected end of stream"},
      {"half a greeting, closed", [&](FakeServer::Script& s) { s.Send(greeting.substr(0, 20)).Close(); }, "",
       "read greeting: unexpected end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    RecordingSink err;
    c.script(server.Connection());
    ASSERT_TRUE(server.Start());
    std::string url = "(127.0.0.1:" + std::to_string(server.port()) + ")/x?" + c.params;
    auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<Db>> db = Db::Connect("user", kPassword, url, err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.status().message(), c.message);
    ASSERT_EQ(err.writes().size(), 1u) << err.text();
    EXPECT_EQ(err.writes()[0].rfind("[mysql] ", 0), 0u) << err.text();
    EXPECT_NE(err.writes()[0].find(": " + std::string(c.message) + "\n"), std::string::npos) << err.text();
  }
}

// The login announces the collation's character set, whose default the
// server then takes; any other collation is set right after login.
TEST_F(LoginFakeTest, CollationSetAtLogin) {
  struct Case {
    const char* collation;
    uint8_t announced;
    std::string next;  // the first packet after the login
  } cases[] = {
      {"utf8mb4_general_ci", 45, std::string(1, wire::kComPing)},
      {"latin1_swedish_ci", 8, std::string(1, wire::kComPing)},
      {"utf8mb4_unicode_ci", 45, "\x03SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci"},
      {"latin1_bin", 8, "\x03SET NAMES latin1 COLLATE latin1_bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collation);
    FakeServer server;
    AcceptLogin(server.Connection())
        .Read(milliseconds(500))
        .SendPacket(wire::OkPayload())
        .Hold(seconds(5));
    ASSERT_TRUE(server.Start());
    std::string url = "(127.0.0.1:" + std::to_string(server.port()) + ")/x?collation=" + c.collation;
    Result<std::unique_ptr<Db>> db = Db::Connect("user", kPassword, url, err_);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db = Status();
    server.WaitDone(seconds(5));
    FakeServer::Received got = server.received(0);
    ASSERT_GE(got.packets.size(), 2u);
    EXPECT_EQ(ParseLogin(got.packets[0]).collation, c.announced);
    EXPECT_EQ(got.packets[1], c.next);
  }
}

TEST_F(LoginFakeTest, ReadTimeoutEndsAStatementThatGetsNoAnswer) {
  AcceptLogin(server_.Connection())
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
