/*
 * Runs the MySQL client library against scripted servers and checks both ends: the errors and rows
 * the client gets, and the bytes the server recorded. A test queues its scripts, calls Start,
 * connects through Client and Connect, and calls WaitDone before it reads the record. Where a
 * script waits for the client to leave, the handle is released first, or WaitDone would time out.
 */
#include "support/fake_server.h"

#include <errmsg.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "support/wire_packets.h"

namespace tavrick::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Closer {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Mysql = std::unique_ptr<MYSQL, Closer>;

Mysql Client(unsigned connect_timeout = 5) {
  Mysql m(mysql_init(nullptr));
  unsigned tcp = MYSQL_PROTOCOL_TCP;
  // FakeServer listens on TCP alone, so the protocol is fixed rather than left to the library's
  // choice.
  mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &tcp);
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  return m;
}

// Returns just success or failure; the handle keeps the error code and text for the caller to
// check.
bool Connect(MYSQL* m, int port, const char* user = "alice", const char* password = "s3cret-pw") {
  return mysql_real_connect(m, "127.0.0.1", user, password, nullptr, port, nullptr, 0) != nullptr;
}

TEST(FakeServerTest, GreetingBelowProtocol10IsRefusedBeforeTheClientSends) {
  FakeServer server;
  wire::Greeting old;
  old.protocol_version = 9;
  server.Connection().SendPacket(wire::GreetingPayload(old));
  ASSERT_TRUE(server.Start());

  Mysql m = Client();
  EXPECT_FALSE(Connect(m.get(), server.port()));
  // Codes from 2000 up are raised by the client library itself, not sent by a server. This one is
  // its protocol version mismatch.
  EXPECT_EQ(mysql_errno(m.get()), 2007u) << mysql_error(m.get());
  m.reset();
  ASSERT_TRUE(server.WaitDone(seconds(5)));
  // An empty record shows that the client gave up on the greeting alone, before it sent a login.
  EXPECT_EQ(server.received(0).raw, "");
  EXPECT_TRUE(server.received(0).client_closed);
}

TEST(FakeServerTest, ErrorInPlaceOfGreetingReachesTheClient) {
  FakeServer server;
  // The two scripts differ in the SQL state: the first error packet carries none, the second has
  // "HY000". The client must extract the same kind of message from both.
  server.Connection().SendPacket(wire::ErrPayload(1040, "Too many connections", std::nullopt));
  server.Connection().SendPacket(wire::ErrPayload(1129, "Host is blocked", "HY000"));
  ASSERT_TRUE(server.Start());

  Mysql plain = Client();
  EXPECT_FALSE(Connect(plain.get(), server.port()));
  EXPECT_EQ(mysql_errno(plain.get()), 1040u);
  EXPECT_STREQ(mysql_error(plain.get()), "Too many connections");

  Mysql with_state = Client();
  EXPECT_FALSE(Connect(with_state.get(), server.port()));
  EXPECT_EQ(mysql_errno(with_state.get()), 1129u);
  EXPECT_STREQ(mysql_error(with_state.get()), "Host is blocked");

  ASSERT_TRUE(server.WaitDone(seconds(5)));
  EXPECT_EQ(server.accepted(), 2);
  // Every script has run: the port now refuses.
  Mysql third = Client();
  EXPECT_FALSE(Connect(third.get(), server.port()));
  // The listener is closed by now, so this error comes from the failed TCP connect and not from
  // any packet.
  EXPECT_EQ(mysql_errno(third.get()), 2002u) << mysql_error(third.get());
}

TEST(FakeServerTest, SilentServerEndsAtTheConnectTimeout) {
  FakeServer server;
  // The TCP connect succeeds but no greeting follows, so the client's timeout has to cover the
  // wait for the first packet as well.
  server.Connection().Hold();
  ASSERT_TRUE(server.Start());

  Mysql m = Client(/*connect_timeout=*/1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Connect(m.get(), server.port()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(mysql_errno(m.get()), 0u);
  // The timeout is 1 s, and the lower bound leaves 100 ms for timer rounding. The upper bound
  // stays under Client's default of 5 s, so a run that ignored the argument would fail.
  EXPECT_GE(took, milliseconds(900));
  EXPECT_LT(took, seconds(4)) << mysql_error(m.get());
  m.reset();
  ASSERT_TRUE(server.WaitDone(seconds(5)));  // Hold ends when the client leaves
}

TEST(FakeServerTest, LoginWithAuthSwitchThenResultCutMidStream) {
  FakeServer server;
  const std::string scramble = "ABCDEFGHIJKLMNOPQRST";
  // The result ends after one row with no closing EOF packet, so the client sees the connection
  // drop in the middle of the rows.
  server.Connection()
      .SendPacket(wire::GreetingPayload())
      .Read()  // login
      .SendPacket(wire::AuthSwitchPayload("mysql_native_password", scramble + '\0'))
      .Read()  // the scrambled password for the new scramble
      .SendPacket(wire::OkPayload())
      .Read()  // the query
      .SendPackets(wire::ResultHeader({{"v"}}))
      .SendPacket(wire::TextRowPayload({"first"}))
      .Close();
  ASSERT_TRUE(server.Start());

  Mysql m = Client();
  ASSERT_TRUE(Connect(m.get(), server.port())) << mysql_error(m.get());
  ASSERT_EQ(mysql_query(m.get(), "SELECT v"), 0) << mysql_error(m.get());
  // Rows are fetched from the connection one by one, so the first arrives before the cut is
  // noticed. mysql_store_result would read the whole result at once and fail without giving any
  // row.
  MYSQL_RES* res = mysql_use_result(m.get());
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row[0], "first");
  // A null row means either the end of the result or an error; the error code on the next line
  // tells them apart.
  EXPECT_EQ(mysql_fetch_row(res), nullptr);
  EXPECT_EQ(mysql_errno(m.get()), 2013u) << mysql_error(m.get());
  mysql_free_result(res);
  m.reset();

  ASSERT_TRUE(server.WaitDone(seconds(5)));
  FakeServer::Received r = server.received(0);
  ASSERT_EQ(r.packets.size(), 3u) << r.error;
  EXPECT_NE(r.packets[0].find(std::string("alice") + '\0'), std::string::npos);
  EXPECT_EQ(r.packets[1].size(), 20u);  // a native-password reply
  // The command byte comes first. S is not a hex digit, so the escape ends after 03.
  EXPECT_EQ(r.packets[2], "\x03SELECT v");
  // The greeting is 0, so the login is 1; the auth switch is 2 and its reply 3. A new command
  // starts again at 0.
  EXPECT_EQ(r.seqs, (std::vector<uint8_t>{1, 3, 0}));
  EXPECT_EQ(r.raw.find("s3cret-pw"), std::string::npos);
}

TEST(FakeServerTest, PreparedStatementReadsBinaryRows) {
  const std::vector<wire::Column> columns = {
      {"id", wire::kTypeLongLong, 0, 63, 20}, {"name", wire::kTypeVarString}};
  FakeServer server;
  auto& script = server.Connection()
                     .SendPacket(wire::GreetingPayload())
                     .Read()
                     .SendPacket(wire::OkPayload())
                     .Read()  // prepare
                     .SendPacket(wire::PrepareOkPayload(1, 2, 0));
  // The prepare reply goes on with a definition for each column and an EOF, all sent before the
  // client's execute.
  for (const auto& c : columns) script.SendPacket(wire::ColumnDefPayload(c));
  script.SendPacket(wire::EofPayload())
      .Read()  // execute
      .SendPackets(wire::ResultHeader(columns))
      .SendPacket(wire::BinaryRowPayload(columns, {"-5", std::nullopt}))
      .SendPacket(wire::BinaryRowPayload(columns, {"9007199254740993", "abc"}))
      .SendPacket(wire::EofPayload())
      .Hold(seconds(10));
  ASSERT_TRUE(server.Start());

  Mysql m = Client();
  ASSERT_TRUE(Connect(m.get(), server.port())) << mysql_error(m.get());
  MYSQL_STMT* stmt = mysql_stmt_init(m.get());
  const std::string sql = "SELECT id, name FROM t";
  ASSERT_EQ(mysql_stmt_prepare(stmt, sql.data(), sql.size()), 0) << mysql_stmt_error(stmt);
  ASSERT_EQ(mysql_stmt_execute(stmt), 0) << mysql_stmt_error(stmt);

  long long id = 0;
  char name[16] = {};
  unsigned long name_len = 0;
  my_bool null[2] = {0, 0};
  MYSQL_BIND bind[2];
  // Fields not set below must be zero, because the library reads them as pointers and lengths.
  std::memset(bind, 0, sizeof bind);
  bind[0].buffer_type = MYSQL_TYPE_LONGLONG;
  bind[0].buffer = &id;
  bind[0].is_null = &null[0];
  bind[1].buffer_type = MYSQL_TYPE_STRING;
  bind[1].buffer = name;
  bind[1].buffer_length = sizeof name;
  bind[1].length = &name_len;
  bind[1].is_null = &null[1];
  ASSERT_EQ(mysql_stmt_bind_result(stmt, bind), 0);

  ASSERT_EQ(mysql_stmt_fetch(stmt), 0) << mysql_stmt_error(stmt);
  EXPECT_EQ(id, -5);
  EXPECT_TRUE(null[1]);
  ASSERT_EQ(mysql_stmt_fetch(stmt), 0) << mysql_stmt_error(stmt);
  // This is 2^53 + 1, which a double cannot hold: a value that passed through one would come back
  // as 9007199254740992.
  EXPECT_EQ(id, 9007199254740993LL);
  EXPECT_FALSE(null[1]);
  EXPECT_EQ(std::string(name, name_len), "abc");
  EXPECT_EQ(mysql_stmt_fetch(stmt), MYSQL_NO_DATA);
  // The statement uses the connection, so it is closed before the handle is released.
  mysql_stmt_close(stmt);
  m.reset();

  ASSERT_TRUE(server.WaitDone(seconds(5)));
  FakeServer::Received r = server.received(0);
  // Three Read steps ran: login, prepare and execute. What the client sends during Hold goes into
  // raw and not into packets.
  ASSERT_EQ(r.packets.size(), 3u) << r.error;
  // In the MySQL protocol, 0x16 starts a prepare command and 0x17 an execute. The execute packet
  // goes on with binary fields, so just its first byte is compared.
  EXPECT_EQ(r.packets[1], "\x16" + sql);
  EXPECT_EQ(r.packets[2][0], '\x17');
}

}  // namespace
}  // namespace tavrick::testing
