// The connect path against the real server: one connection per connect, and
// a handle that was opened without blocking serves ordinary calls as before.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "conn/db.h"
#include "conn/session.h"
#include "support/private_server.h"
#include "support/recording_sink.h"
#include "support/test_db.h"

namespace tavrick::conn {
namespace {

using tavrick::testing::PrivateServer;
using tavrick::testing::RecordingSink;
using tavrick::testing::TestDb;

class SessionConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db_.ok()); }
  TestDb db_;
  RecordingSink err_;
};

int64_t AbortedConnects(TestDb& db) {
  tavrick::testing::Rows rows = db.Query("SHOW GLOBAL STATUS LIKE 'Aborted_connects'");
  return rows.size() == 1 && rows[0].size() == 2 && rows[0][1] ? std::stoll(*rows[0][1]) : -1;
}

size_t AbortedConnectionLines(const TestDb& db) {
  std::ifstream in(db.server().dir + "/error.log");
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find("Aborted connection") != std::string::npos;
  return n;
}

// The server counts no aborted connect and logs no aborted connection for a
// connect, whatever the way in. On a server of its own: the counter and the
// log are the server's, and tests running beside it on the shared server
// (refused logins, greetings cut short) would move them.
TEST(SessionConnectCountTest, OneConnectionPerConnect) {
  PrivateServer server;
  ASSERT_TRUE(server.ok());
  TestDb server_db(server.info());
  ASSERT_TRUE(server_db.ok());
  RecordingSink err;
  int64_t aborted = AbortedConnects(server_db);
  size_t lines = AbortedConnectionLines(server_db);
  ASSERT_GE(aborted, 0);
  for (const std::string& url : {server_db.TcpUrl(), server_db.SocketUrl(), server_db.TcpUrl("tls=preferred&readTimeout=5s")}) {
    Result<std::unique_ptr<Db>> db = Db::Connect(server_db.AdminUser(), server_db.AdminPassword(), url, err);
    ASSERT_TRUE(db.ok()) << url << ": " << db.status().message();
    EXPECT_EQ((*db)->connections_opened(), 1);
    Result<int64_t> r = (*db)->Exec("DO 1", {});
    EXPECT_TRUE(r.ok()) << r.status().message();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server logs as its threads end
  EXPECT_EQ(AbortedConnects(server_db), aborted);
  EXPECT_EQ(AbortedConnectionLines(server_db), lines);
  EXPECT_EQ(err.text(), "");
}

// The server learns which program a session belongs to: the attributes
// reach performance_schema (off on the shared server, so on one of its
// own), read there by another session, on every way in.
TEST(SessionConnectAttrsTest, ProgramNameAndVersionReachTheServer) {
  PrivateServer server({"--performance-schema=ON"});
  ASSERT_TRUE(server.ok());
  TestDb server_db(server.info());
  ASSERT_TRUE(server_db.ok());
  setenv("SSL_CERT_FILE", server_db.CaFile().c_str(), 1);
  RecordingSink err;
  for (const std::string& url : {server_db.TcpUrl(), server_db.SocketUrl(), server_db.TcpUrl("tls=true")}) {
    SCOPED_TRACE(url);
    Result<std::unique_ptr<Db>> db = Db::Connect(server_db.AdminUser(), server_db.AdminPassword(), url, err);
    ASSERT_TRUE(db.ok()) << db.status().message();
    Result<std::unique_ptr<Rows>> id = (*db)->Query("SELECT CAST(CONNECTION_ID() AS CHAR)", {});
    ASSERT_TRUE(id.ok()) << id.status().message();
    ASSERT_TRUE((*id)->Next());
    const std::string session = (*id)->Row()[0].bytes;
    (*id)->Close();
    tavrick::testing::Rows attrs = server_db.Query(
        "SELECT ATTR_NAME, ATTR_VALUE FROM performance_schema.session_connect_attrs WHERE PROCESSLIST_ID = " +
        session + " AND ATTR_NAME LIKE 'program\\_%' ORDER BY ATTR_NAME");
    ASSERT_EQ(attrs.size(), 2u);
    EXPECT_EQ(attrs[0][0], "program_name");
    EXPECT_EQ(attrs[0][1], "tavrick-unifier");
    EXPECT_EQ(attrs[1][0], "program_version");
    EXPECT_EQ(attrs[1][1], TAVRICK_VERSION);
  }
  unsetenv("SSL_CERT_FILE");
}

// Blocking statements, the read timeout, and statements sent ahead with
// their replies read later all work on the handle.
TEST_F(SessionConnectTest, HandleServesBlockingCallsAndSendingAhead) {
  Result<dsn::DsnConfig> config =
      dsn::ReadDataSource(db_.AdminUser(), db_.AdminPassword(), db_.TcpUrl("readTimeout=1s"));
  ASSERT_TRUE(config.ok());
  Diag diag(err_);
  Result<std::unique_ptr<Session>> session = Session::Open(*config, diag);
  ASSERT_TRUE(session.ok()) << session.status().message();
  MYSQL* m = (*session)->mysql();

  MYSQL_STMT* stmt = mysql_stmt_init(m);
  ASSERT_EQ(mysql_stmt_prepare(stmt, "SELECT ? + 1", 12), 0) << mysql_stmt_error(stmt);
  long long in = 0, out = 0;
  MYSQL_BIND param{}, result{};
  param.buffer_type = result.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &in;
  result.buffer = &out;
  ASSERT_EQ(mysql_stmt_bind_param(stmt, &param), 0);
  my_bool on = 1, off = 0;
  ASSERT_EQ(mysql_optionsv(m, MARIADB_OPT_SKIP_READ_RESPONSE, &on), 0);
  for (long long v : {41LL, 99LL}) {
    in = v;
    ASSERT_EQ(mysql_stmt_execute(stmt), 0) << mysql_stmt_error(stmt);
  }
  for (long long want : {42LL, 100LL}) {
    ASSERT_EQ(m->methods->db_read_execute_response(stmt), 0) << mysql_stmt_error(stmt);
    ASSERT_EQ(mysql_stmt_bind_result(stmt, &result), 0);
    ASSERT_EQ(mysql_stmt_fetch(stmt), 0);
    EXPECT_EQ(out, want);
    EXPECT_EQ(mysql_stmt_fetch(stmt), MYSQL_NO_DATA);
    mysql_stmt_free_result(stmt);
  }
  ASSERT_EQ(mysql_optionsv(m, MARIADB_OPT_SKIP_READ_RESPONSE, &off), 0);
  mysql_stmt_close(stmt);
  EXPECT_TRUE((*session)->Ping().ok());

  auto start = std::chrono::steady_clock::now();
  Result<int64_t> slow = (*session)->Exec("DO SLEEP(4)", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.status().message(), "invalid connection");
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace tavrick::conn
