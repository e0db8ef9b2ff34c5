// Statements on one session against the real server.
#include "conn/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/private_server.h"
#include "support/recording_sink.h"
#include "support/run_binary.h"
#include "support/test_db.h"

namespace tavrick::conn {
namespace {

using tavrick::testing::PrivateServer;
using tavrick::testing::RecordingSink;
using tavrick::testing::RunResult;
using tavrick::testing::RunTool;
using tavrick::testing::TestDb;

// This process's resident set, from /proc/self/status; -1 when unreadable.
int64_t ResidentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

int64_t PreparesCounted(Session& session) {
  Result<std::unique_ptr<Rows>> rows = session.Query("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'", {});
  if (!rows.ok()) return -1;
  int64_t n = -1;
  if ((*rows)->Next() && (*rows)->Row().size() == 2) n = std::stoll((*rows)->Row()[1].bytes);
  (*rows)->Close();
  return n;
}

int64_t PreparesCounted(TestDb& db) {
  tavrick::testing::Rows rows = db.Query("SHOW GLOBAL STATUS LIKE 'Com_stmt_prepare'");
  return rows.size() == 1 && rows[0].size() == 2 && rows[0][1] ? std::stoll(*rows[0][1]) : -1;
}

// The least-privilege account without its UPDATE.
bool CreateUserWithoutUpdate(TestDb& db, const std::string& user, const std::string& password) {
  if (!db.CreateLeastPrivilegeUser(user, password)) return false;
  for (const char* host : {"127.0.0.1", "localhost"})
    if (!db.Exec("REVOKE UPDATE (transaction_id) ON `" + db.name() + "`.vorn_access_point_log FROM '" + user +
                 "'@'" + host + "'"))
      return false;
  return true;
}

// An account without UPDATE is refused the update when it is prepared. Sent
// for every row of a pass, it is prepared once on the connection: every
// later send, ahead or not, and behind pending replies too, answers with
// that refusal, with no round trip and nothing kept per send.
TEST(SessionTest, RefusedPrepareIsAnsweredFromMemoryOnItsConnection) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  const std::string user = db.UniqueUserName("noupd"), password = "pw-noupd";
  ASSERT_TRUE(CreateUserWithoutUpdate(db, user, password));
  Result<dsn::DsnConfig> config = dsn::ReadDataSource(user, password, db.TcpUrl());
  ASSERT_TRUE(config.ok()) << config.status().message();
  RecordingSink err;
  Diag diag(err);
  Result<std::unique_ptr<Session>> opened = Session::Open(*config, diag);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Session& session = **opened;

  // As large as a page's update: whatever a send kept would show.
  std::string sql = "UPDATE vorn_access_point_log SET transaction_id = ? WHERE access_point_log_id IN (?";
  for (int i = 0; i < 20000; ++i) sql += ", " + std::to_string(i);
  sql += ")";
  const Param params[] = {Param::Text("T"), Param::Int(1)};

  const int64_t prepares = PreparesCounted(session);
  ASSERT_GE(prepares, 0);
  int64_t rss = 0;
  constexpr int kSends = 300;
  for (int i = 0; i < kSends; ++i) {
    if (i == 1) rss = ResidentKb();  // after the first refusal, kept once
    EXPECT_EQ(session.Prepare(sql).code(), 1142);
    Result<Statement*> ahead = session.SendAhead(sql, params);
    EXPECT_EQ(ahead.status().code(), 1142) << ahead.status().message();
    Result<int64_t> now = session.Exec(sql, params);
    EXPECT_EQ(now.status().code(), 1142) << now.status().message();
    if (::testing::Test::HasFailure()) break;
  }
  ASSERT_EQ(session.pending(), 0u);
  ASSERT_TRUE(session.SendAheadText("DO 1").ok());
  EXPECT_EQ(session.Prepare(sql).code(), 1142);
  EXPECT_EQ(session.SendAhead(sql, params).status().code(), 1142);
  EXPECT_TRUE(session.ReadExecReply(nullptr).ok());

  EXPECT_EQ(PreparesCounted(session), prepares + 1);
  // Each send keeping the text would be 300 x 3 x 110 KB.
  EXPECT_LT(ResidentKb() - rss, 8 * 1024);
  EXPECT_FALSE(session.broken());
  EXPECT_EQ(err.text(), "");
}

// The same over a whole pass: every row's update is refused, and the
// statements are prepared a few times in all, not once or more a row. On a
// server of the test's own, whose prepare counter nothing else moves.
TEST(SessionTest, PassWithoutUpdatePreparesItsStatementsOnce) {
  PrivateServer server;
  ASSERT_TRUE(server.ok());
  TestDb db(server.info());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  constexpr int kRows = 1000;  // one page
  constexpr int64_t kLast = 1685620000;  // inside the window below
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T', 1685500000, 1685700000)"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES ('T', 'L', 'U')"));
  std::string rows;
  for (int i = 1; i <= kRows; ++i)
    rows += (rows.empty() ? "INSERT INTO vorn_access_point_log VALUES (" : ", (") + std::to_string(i) +
            ", 1, 'U', 'L', " + std::to_string(kLast - i) + ", NULL)";
  ASSERT_TRUE(db.Exec(rows));
  const std::string user = db.UniqueUserName("noupd"), password = "pw-noupd";
  ASSERT_TRUE(CreateUserWithoutUpdate(db, user, password));

  const int64_t prepares = PreparesCounted(db);
  ASSERT_GE(prepares, 0);
  RunResult r = RunTool({"-vorn-db-url", db.TcpUrl(), "-vorn-db-username", user, "-vorn-db-password", password,
                         "-start", "2023-06-01 00:00:00", "-end", "2023-06-01 23:59:59"});
  EXPECT_EQ(r.status, 1) << r.err;
  size_t refused = 0;
  for (size_t p = 0; (p = r.out.find("Error 1142 (42000): UPDATE command denied", p)) != std::string::npos; ++p)
    ++refused;
  EXPECT_EQ(refused, static_cast<size_t>(kRows)) << r.out.substr(0, 2000);
  // The tool's statements, once a connection, on the connection or two a
  // pass takes; the old way prepared the updates again for every row.
  EXPECT_LT(PreparesCounted(db) - prepares, 40);
}

}  // namespace
}  // namespace tavrick::conn
