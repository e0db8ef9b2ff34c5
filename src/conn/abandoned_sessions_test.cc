// Sessions the tool gave up on, against real servers: ended from the next
// connection before anything meets their locks, and never a session that
// is not certainly the tool's own.
#include "conn/abandoned_sessions.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "conn/db.h"
#include "conn/fault.h"
#include "support/private_server.h"
#include "support/recording_sink.h"
#include "support/test_connection.h"
#include "support/test_db.h"

namespace tavrick::conn {
namespace {

using tavrick::testing::Login;
using tavrick::testing::PrivateServer;
using tavrick::testing::RecordingSink;
using tavrick::testing::TestConnection;
using tavrick::testing::TestDb;
using tavrick::testing::TestServer;

const char* const kTake = "UPDATE t SET n = n + 1 WHERE id = ?";
const char* const kSleep = "SELECT SLEEP(?)";
const char* const kCannotEnd = "could not be ended on the server";

// A table t holding one counter row, and an account of the test's own with
// no privilege beyond the database: it sees only its own sessions.
bool MakeCounter(TestDb& db, const std::string& user) {
  return db.CreateVornSchema() && db.Exec("CREATE TABLE t (id INT PRIMARY KEY, n INT)") &&
         db.Exec("INSERT INTO t VALUES (1, 0)") && db.CreateLeastPrivilegeUser(user, "pw") && db.Exec("GRANT ALL ON " + db.name() + ".* TO '" + user + "'@'127.0.0.1'") &&
         db.Exec("GRANT ALL ON " + db.name() + ".* TO '" + user + "'@'localhost'");
}

// The text of the first column of the first row.
std::string First(Db& db, const std::string& sql) {
  Result<std::unique_ptr<Rows>> rows = db.Query(sql, {});
  if (!rows.ok()) return rows.status().message();
  std::string text = "<no row>";
  if ((*rows)->Next()) {
    const Value& v = (*rows)->Row()[0];
    text = v.kind == ValueKind::kInt ? std::to_string(v.i) : v.kind == ValueKind::kUint ? std::to_string(v.u) : v.bytes;
  }
  (*rows)->Close();
  return text;
}

bool Listed(TestDb& db, const std::string& id) {
  return !db.Query("SELECT id FROM information_schema.processlist WHERE id = " + id).empty();
}

// Inside a transaction the counter row is taken, then the tool gives up on
// the reply of a long statement behind it (readTimeout): the abandoned
// session still holds the row. The next statement, on a new connection,
// must not wait for it: the abandoned session is ended first.
TEST(AbandonedSessionsTest, TheNextConnectionEndsTheSessionGivenUpOn) {
  for (const char* params : {"readTimeout=1s", "readTimeout=1s&interpolateParams=true"}) {
    SCOPED_TRACE(params);
    TestDb db;
    ASSERT_TRUE(db.ok());
    std::string user = db.UniqueUserName("gone");
    ASSERT_TRUE(MakeCounter(db, user));
    RecordingSink err;
    Result<std::unique_ptr<Db>> tool = Db::Connect(user, "pw", db.TcpUrl(params), err);
    ASSERT_TRUE(tool.ok()) << tool.status().message();
    Db& d = **tool;
    d.RegisterAheadStatement(kTake);
    d.RegisterAheadStatement(kSleep);
    std::string abandoned = First(d, "SELECT CONNECTION_ID()");
    d.BeginTransaction();
    ASSERT_TRUE(d.SendAhead(kTake, {Param::Int(1)}).ok());
    ASSERT_TRUE(d.SendAhead(kSleep, {Param::Int(30)}).ok());
    ASSERT_TRUE(d.ReadExecReply().ok());
    Result<std::unique_ptr<Rows>> slept = d.ReadQueryReply();
    ASSERT_FALSE(slept.ok());
    EXPECT_EQ(d.EndTransaction(true).outcome, Db::Outcome::kRolledBack);
    ASSERT_TRUE(Listed(db, abandoned)) << "the server should still be running the abandoned session";

    auto start = std::chrono::steady_clock::now();
    Result<int64_t> n = d.Exec("UPDATE t SET n = n + 10 WHERE id = ?", {Param::Int(1)});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[          ] %s: the update after the abandoned transaction took %.3f s\n", params, took);
    ASSERT_TRUE(n.ok()) << n.status().message() << err.text();
    EXPECT_EQ(*n, 1);
    EXPECT_FALSE(Listed(db, abandoned));
    EXPECT_EQ(db.Query("SELECT n FROM t")[0][0], "10");  // the abandoned increment was undone
    EXPECT_EQ(err.text().find(kCannotEnd), std::string::npos) << err.text();
  }
}

// The statement given up on runs a trigger that another account defined:
// the session runs under that account's name, so the tool's account
// neither sees it nor may end it. The tool cannot tell it from a session
// gone already, and says once that it may still be running.
TEST(AbandonedSessionsTest, ASessionRunningAsAnotherAccountIsNotEndedAndThatIsSaid) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  std::string user = db.UniqueUserName("definer");
  ASSERT_TRUE(MakeCounter(db, user));
  ASSERT_TRUE(db.Exec("CREATE TRIGGER slow BEFORE UPDATE ON t FOR EACH ROW DO SLEEP(5)"));
  RecordingSink err;
  Result<std::unique_ptr<Db>> tool = Db::Connect(user, "pw", db.TcpUrl("readTimeout=1s"), err);
  ASSERT_TRUE(tool.ok()) << tool.status().message();
  Db& d = **tool;
  d.RegisterAheadStatement(kTake);
  std::string abandoned = First(d, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(d.SendAhead(kTake, {Param::Int(1)}).ok());
  EXPECT_EQ(d.ReadExecReply().status().code(), kTimedOut);

  EXPECT_EQ(First(d, "SELECT 1"), "1");
  EXPECT_TRUE(Listed(db, abandoned)) << "still running, under the trigger's definer";
  size_t said = err.text().find("not listed under the tool's account");
  EXPECT_NE(said, std::string::npos) << err.text();
  EXPECT_EQ(err.text().find(kCannotEnd, said + 1), std::string::npos) << err.text();
}

// A stop's bound passes (from another thread, as the watching thread
// does) while the handle waits on a row another session holds: the wait
// ends at once, as lost to the stop; from then on nothing that could
// change a row goes, and before the next read the session at work is
// ended, so that the row, once free, stays as it was.
TEST(AbandonedSessionsTest, AStopsBoundEndsTheSessionAtWork) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  std::string user = db.UniqueUserName("stop");
  ASSERT_TRUE(MakeCounter(db, user));
  auto holder = db.Connect(db.AdminUser(), db.AdminPassword());
  ASSERT_TRUE(holder->ok());
  ASSERT_TRUE(holder->Exec("BEGIN"));
  ASSERT_EQ(holder->Query("SELECT * FROM t WHERE id = 1 FOR UPDATE").size(), 1u);
  RecordingSink err;
  Result<std::unique_ptr<Db>> tool = Db::Connect(user, "pw", db.TcpUrl(), err);
  ASSERT_TRUE(tool.ok()) << tool.status().message();
  Db& d = **tool;
  d.RegisterAheadStatement(kTake);
  std::string at_work = First(d, "SELECT CONNECTION_ID()");
  d.BeginTransaction();
  ASSERT_TRUE(d.SendAhead(kTake, {Param::Int(1)}).ok());
  auto start = std::chrono::steady_clock::now();
  std::thread bound([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d.stop_guard().PassBound();
  });
  Result<int64_t> waited = d.ReadExecReply();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bound.join();
  EXPECT_LT(took, 5.0);
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(MayHaveRun(waited.status()));
  EXPECT_EQ(waited.status().message(), Stopped().message());
  EXPECT_EQ(d.EndTransaction(true).outcome, Db::Outcome::kRolledBack);

  EXPECT_TRUE(RunStopped(d.Exec(kTake, {Param::Int(1)}).status()));
  EXPECT_TRUE(RunStopped(d.SendAhead(kTake, {Param::Int(1)})));
  EXPECT_TRUE(RunStopped(d.ReadExecReply().status()));
  d.BeginTransaction();
  EXPECT_FALSE(d.TransactionStands());
  EXPECT_TRUE(RunStopped(d.EndTransaction(false).status));
  EXPECT_FALSE(Listed(db, at_work));
  EXPECT_EQ(First(d, "SELECT n FROM t"), "0");
  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(db.Query("SELECT n FROM t")[0][0], "0");
  // The loss was the stop's own doing, and the session was ended.
  EXPECT_EQ(err.text(), "");
}

// Points `link` at `target`, replacing what it pointed at in one step.
bool PointAt(const std::string& link, const std::string& target) {
  std::string next = link + ".next";
  std::filesystem::remove(next);
  return symlink(target.c_str(), next.c_str()) == 0 && rename(next.c_str(), link.c_str()) == 0;
}

// A session of `login` on `server` whose id is `id`: connects until the
// server hands that id out (ids count up), or null once it has passed it.
std::unique_ptr<TestConnection> SessionWithId(const TestServer& server, const Login& login, unsigned long id) {
  for (int i = 0; i < 5000; ++i) {
    auto c = std::make_unique<TestConnection>(server, login);
    if (!c->ok()) return nullptr;
    if (c->Id() == id) return c;
    if (c->Id() > id) return nullptr;
  }
  return nullptr;
}

// The tool gives up on a session of its own, and the id finds another
// client of the same account on the server it reaches next: the address
// now leads to another server (as behind a balancer, or after a failover),
// or the server restarted and counts its ids from 1 again. That session is
// not the tool's: it is left alone, and the tool says so once.
TEST(AbandonedSessionsTest, NeverEndsAnotherClientsSession) {
  PrivateServer first, second;
  ASSERT_TRUE(first.ok() && second.ok());
  char dir_template[] = "/tmp/tavrick-balancer.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, link = dir + "/mysql.sock";
  const Login tool_login{"tool", "pw", "", false, ""};
  for (PrivateServer* server : {&first, &second}) {
    TestConnection admin(server->info(), Login{server->info().admin_user, server->info().admin_password, "", false, ""});
    ASSERT_TRUE(admin.ok()) << admin.connect_error();
    ASSERT_TRUE(admin.Exec("CREATE USER 'tool'@'localhost' IDENTIFIED BY 'pw'"));
  }
  // The first server's ids run ahead of the second's, and of its own after
  // a restart.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(TestConnection(first.info(), tool_login).ok());

  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "the server restarted" : "another server behind the address");
    ASSERT_TRUE(PointAt(link, first.info().socket));
    RecordingSink err;
    Result<std::unique_ptr<Db>> tool = Db::Connect("tool", "pw", "unix(" + link + ")/?readTimeout=1s", err);
    ASSERT_TRUE(tool.ok()) << tool.status().message();
    Db& d = **tool;
    d.RegisterAheadStatement(kSleep);
    std::string abandoned = First(d, "SELECT CONNECTION_ID()");
    ASSERT_TRUE(d.SendAhead(kSleep, {Param::Int(30)}).ok());
    const TestServer* now = &first.info();
    if (restart) {
      ASSERT_TRUE(first.Restart());
    } else {
      now = &second.info();
      ASSERT_TRUE(PointAt(link, now->socket));
    }
    ASSERT_FALSE(d.ReadQueryReply().ok());
    std::unique_ptr<TestConnection> other = SessionWithId(*now, tool_login, std::stoul(abandoned));
    ASSERT_NE(other, nullptr) << "no session of the account got id " << abandoned;

    EXPECT_EQ(First(d, "SELECT 1"), "1");
    EXPECT_EQ(other->TryExec("DO 1"), 0u) << "the other client's session was ended";
    size_t said = err.text().find(kCannotEnd);
    EXPECT_NE(said, std::string::npos) << err.text();
    EXPECT_EQ(err.text().find(kCannotEnd, said + 1), std::string::npos) << err.text();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrick::conn
