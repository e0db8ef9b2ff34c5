// A pass's lookups go on a second connection beside the one carrying the
// pages' queries and transactions. What it writes and leaves must
// not depend on that: an account kept to one connection, or a second
// connection lost for good part-way, gives the same lines and table, with
// one line on standard error. The server's general log shows which
// statement went on which connection.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/private_server.h"
#include "support/reply_losing_relay.h"
#include "support/silent_port.h"
#include "support/test_db.h"
#include "support/test_window.h"
#include "support/tool_process.h"

namespace tavrick {
namespace {

using testing::kEnd;
using testing::kEndText;
using testing::kStartText;
using testing::PrivateServer;
using testing::RunResult;
using testing::TestDb;
using testing::ToolProcess;

constexpr int kRows = 10000;  // ten pages

void LoadRows(TestDb& db) {
  ASSERT_TRUE(db.CreateVornSchema());
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T1', 0, " + std::to_string(kEnd - 5000) + "), ('T2', " +
                      std::to_string(kEnd - 4999) + ", 2000000000)"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES "
                      "('T1','L','U'), ('T2','L','U')"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log SELECT seq, 1, IF(seq % 5 = 0, 'NOBODY', 'U'), 'L', " +
                      std::to_string(kEnd) + " - seq, IF(seq % 7 = 0, 'OLD', NULL) FROM seq_1_to_" +
                      std::to_string(kRows)));
}

std::string Links(TestDb& db) {
  std::string out;
  for (const auto& row : db.Query("SELECT access_point_log_id, transaction_id FROM vorn_access_point_log ORDER BY 1"))
    out += *row[0] + "=" + row[1].value_or("NULL") + " ";
  return out;
}

struct Account {
  std::string user;
  std::vector<std::string> args;
};

Account MakeAccount(TestDb& db, const std::string& name) {
  Account a{db.UniqueUserName(name), {}};
  EXPECT_TRUE(db.CreateLeastPrivilegeUser(a.user, "apart-pw"));
  a.args = {"-vorn-db-url", db.TcpUrl(), "-vorn-db-username", a.user, "-vorn-db-password", "apart-pw",
            "-start", kStartText, "-end", kEndText};
  return a;
}

// The statements each of the account's sessions ran, by session, in order.
std::map<std::string, std::vector<std::string>> StatementsBySession(TestDb& db, const std::string& user) {
  std::map<std::string, std::vector<std::string>> sessions;
  for (const auto& row : db.Query("SELECT thread_id, argument FROM mysql.general_log WHERE user_host LIKE '" + user +
                                  "[%' AND command_type IN ('Query', 'Execute') ORDER BY event_time"))
    sessions[*row[0]].push_back(row[1].value_or(""));
  return sessions;
}

bool Writes(const std::string& sql) {
  static const std::regex kWrite("^\\s*(UPDATE|COMMIT|START|BEGIN|ROLLBACK|SAVEPOINT|SET\\s+(SESSION\\s+)?autocommit\\s*=\\s*0)",
                                 std::regex::icase);
  return std::regex_search(sql, kWrite);
}

int Starting(const std::vector<std::string>& statements, const std::string& prefix) {
  int n = 0;
  for (const std::string& sql : statements) n += sql.rfind(prefix, 0) == 0;
  return n;
}

TEST(ReadsApartE2eTest, TheSecondConnectionCarriesReadsOnlyAndChangesNothingSeen) {
  PrivateServer server({"--general-log=1", "--log-output=TABLE"});
  ASSERT_TRUE(server.ok());
  TestDb apart(server.info()), one(server.info());
  ASSERT_TRUE(apart.ok() && one.ok());
  LoadRows(apart);
  LoadRows(one);
  Account two_sessions = MakeAccount(apart, "apart"), one_session = MakeAccount(one, "one");
  ASSERT_TRUE(one.AlterLeastPrivilegeUser(one_session.user, "WITH MAX_USER_CONNECTIONS 1"));

  RunResult a = ToolProcess(two_sessions.args, {{"TZ", "UTC"}}).Finish();
  RunResult b = ToolProcess(one_session.args, {{"TZ", "UTC"}}).Finish();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(Links(apart), Links(one));
  EXPECT_EQ(a.err.find("no second connection"), std::string::npos) << a.err;
  // The account kept to one says so once, with the server's refusal.
  std::string said = "tavrick-unifier: no second connection for the reads (";
  size_t at = b.err.find(said);
  ASSERT_NE(at, std::string::npos) << b.err;
  EXPECT_EQ(b.err.find(said, at + 1), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("max_user_connections", at), std::string::npos) << b.err;
  EXPECT_NE(b.err.find("); the pass goes on with one connection\n", at), std::string::npos) << b.err;

  // Two sessions ran statements: one wrote and read the pages, the other
  // only looked up, most of the pages' rows.
  auto sessions = StatementsBySession(apart, two_sessions.user);
  ASSERT_EQ(sessions.size(), 2u);
  int writers = 0;
  for (const auto& [id, statements] : sessions) {
    bool writes = false;
    for (const std::string& sql : statements) writes |= Writes(sql);
    writers += writes;
    int pages = Starting(statements, "SELECT access_point_log_id");
    if (writes) {
      EXPECT_EQ(pages, kRows / 1000 + 1) << id;
      continue;
    }
    EXPECT_EQ(pages, 0) << id;
    // The first pages' went on the first while it opened.
    EXPECT_GE(Starting(statements, "WITH p (n"), kRows / 1000 / 2) << id;
    // It prepared the three sizes of lookups and nothing else.
    auto prepared = apart.Query("SELECT argument FROM mysql.general_log WHERE thread_id = " + id +
                                " AND command_type = 'Prepare'");
    EXPECT_EQ(prepared.size(), 3u) << id;
    for (const auto& row : prepared) EXPECT_EQ(row[0].value_or("").rfind("WITH p (n", 0), 0u) << id;
  }
  EXPECT_EQ(writers, 1);
  EXPECT_EQ(StatementsBySession(one, one_session.user).size(), 1u);
}

std::string LastEventLine(int id) {
  time_t t = static_cast<time_t>(kEnd - id);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000 UTC", gmtime(&t));
  return std::string("Last event time was ") + text + "\n";
}

// An undisturbed pass as `name`, what it wrote and left, then the links
// undone for the run under test.
class ReadsApartAfterAPass : public ::testing::Test {
 protected:
  void Start(const std::string& name) {
    ASSERT_TRUE(db_.ok());
    LoadRows(db_);
    account_ = MakeAccount(db_, name);
    plain_ = ToolProcess(account_.args, {{"TZ", "UTC"}}).Finish();
    ASSERT_EQ(plain_.status, 0) << plain_.err;
    links_ = Links(db_);
    ASSERT_TRUE(
        db_.Exec("UPDATE vorn_access_point_log SET transaction_id = IF(access_point_log_id % 7 = 0, 'OLD', NULL)"));
  }

  TestDb db_;
  Account account_;
  RunResult plain_;
  std::string links_;
};

// The second connection killed part-way, and no other to be had (the
// account locked meanwhile: its sessions go on, new logins are refused):
// its reads go again on the first.
TEST_F(ReadsApartAfterAPass, ASecondConnectionLostForGoodCostsNoLine) {
  ASSERT_NO_FATAL_FAILURE(Start("lostsecond"));

  // A small pipe: the tool cannot run ahead of the test.
  ToolProcess tool(account_.args, {{"TZ", "UTC"}}, 4096);
  ASSERT_TRUE(tool.WaitForOutput(LastEventLine(3000))) << tool.out() << tool.err();
  auto ids = db_.Query("SELECT id FROM information_schema.processlist WHERE user = '" + account_.user + "' ORDER BY id");
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(db_.AlterLeastPrivilegeUser(account_.user, "ACCOUNT LOCK"));
  // The second was opened after the first.
  ASSERT_TRUE(db_.Exec("KILL CONNECTION " + *ids[1][0]));
  RunResult r = tool.Finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, plain_.out);
  EXPECT_EQ(Links(db_), links_);
  EXPECT_NE(r.err.find("tavrick-unifier: no second connection for the reads ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("account is locked"), std::string::npos) << r.err;
}

// The second connection reaches a server that never greets (a listening
// socket nobody accepts on): the pass does not wait for it, neither while it
// works on the first nor at its end, when the opening is cut short.
TEST_F(ReadsApartAfterAPass, ASecondConnectionThatNeverOpensHoldsNothingUp) {
  ASSERT_NO_FATAL_FAILURE(Start("silent"));
  testing::SilentPort silent;
  ASSERT_TRUE(silent.ok());
  // The first connection to the server, the second to the silent port.
  testing::ReplyLosingRelay balancer({db_.Port(), silent.port()}, std::vector<std::string>{});
  ASSERT_TRUE(balancer.Start());
  std::vector<std::string> args = account_.args;
  args[1] = "(127.0.0.1:" + std::to_string(balancer.port()) + ")/" + db_.name();
  auto started = std::chrono::steady_clock::now();
  RunResult r = ToolProcess(args, {{"TZ", "UTC"}}).Finish();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, plain_.out);
  EXPECT_EQ(Links(db_), links_);
  // Nothing about the opening cut short: it was never used.
  EXPECT_EQ(r.err, "");
  // Its connect is bounded at 5 s: well under that, it was not waited for.
  EXPECT_LT(seconds, 3.0) << r.err;
}

}  // namespace
}  // namespace tavrick
