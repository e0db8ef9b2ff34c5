// Statements on one session against the real server.
#include "conn/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/recording_sink.h"
#include "support/test_db.h"

namespace tavrick::conn {
namespace {

using tavrick::testing::RecordingSink;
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

// An account without UPDATE is refused the update when it is prepared. Sent
// for every row of a pass, it is prepared once on the connection: every
// later send, ahead or not, and behind pending replies too, answers with
// that refusal, with no round trip and nothing kept per send.
TEST(SessionTest, RefusedPrepareIsAnsweredFromMemoryOnItsConnection) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  const std::string user = db.UniqueUserName("noupd"), password = "pw-noupd";
  ASSERT_TRUE(db.CreateLeastPrivilegeUser(user, password));
  for (const char* host : {"127.0.0.1", "localhost"})
    ASSERT_TRUE(db.Exec("REVOKE UPDATE (transaction_id) ON `" + db.name() + "`.vorn_access_point_log FROM '" +
                        user + "'@'" + host + "'"));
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

}  // namespace
}  // namespace tavrick::conn
