// Sessions the tool gave up on, against real servers: ended from the next
// connection before anything meets their locks, and never a session that
// is not certainly the tool's own.
#include "conn/abandoned_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "conn/db.h"
#include "support/recording_sink.h"
#include "support/test_db.h"

namespace tavrick::conn {
namespace {

using tavrick::testing::RecordingSink;
using tavrick::testing::TestDb;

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
    ASSERT_TRUE(d.SendAhead(1, kTake, {Param::Int(1)}).ok());
    ASSERT_TRUE(d.SendAhead(2, kSleep, {Param::Int(30)}).ok());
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

}  // namespace
}  // namespace tavrick::conn
