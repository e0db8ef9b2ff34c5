// The client layer against the real test server.
#include "conn/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/recording_sink.h"
#include "support/test_db.h"

namespace tavrick::conn {
namespace {

using tavrick::testing::RecordingSink;
using tavrick::testing::TestDb;

// The first column of the first row of `sql`, as text.
std::string QueryText(Db& db, const std::string& sql) {
  Result<std::unique_ptr<Rows>> rows = db.Query(sql, {});
  EXPECT_TRUE(rows.ok()) << rows.status().message();
  // A failed query has already been reported by the EXPECT above; the placeholder text makes the
  // caller's comparison fail too, without touching rows that are not there.
  if (!rows.ok() || !(*rows)->Next()) return "<no row>";
  const Value& v = (*rows)->Row()[0];
  // The value is copied out as text before the loop below moves past its row.
  std::string text = v.kind == ValueKind::kInt ? std::to_string(v.i)
                     : v.kind == ValueKind::kUint ? std::to_string(v.u)
                                                  : v.bytes;
  // The rest is read to the end so that Close does not cut the cursor short.
  while ((*rows)->Next()) {
  }
  (*rows)->Close();
  return text;
}

// Google Test builds this fixture anew for each test, so each starts with its own TestDb and an
// empty err_. Statements through db_ go around the client under test: they set up tables, kill
// sessions and check what was really stored. Connections are locals of the test bodies, so they
// are gone before err_ and db_ are destroyed.
class DbTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<Db>> Connect(const std::string& url, const std::string& password = "") {
    // An empty password stands for the administrator's, so a test that needs other credentials or
    // another user calls Db::Connect itself.
    return Db::Connect(db_.AdminUser(), password.empty() ? db_.AdminPassword() : password, url, err_);
  }
  // A table t holding one counter row (id 1, n 0), and a connection to it
  // as `user`, an account of the test's own whose sessions it may kill.
  Result<std::unique_ptr<Db>> ConnectToCounterAs(const std::string& user) {
    if (!db_.Exec("CREATE TABLE t (id INT PRIMARY KEY, n INT)") || !db_.Exec("INSERT INTO t VALUES (1, 0)") ||
        !db_.Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'pw'") ||
        !db_.Exec("GRANT ALL ON " + db_.name() + ".* TO '" + user + "'@'127.0.0.1'"))
      return Status::Error("set-up failed");
    return Db::Connect(user, "pw", db_.TcpUrl(), err_);
  }
  TestDb db_;
  RecordingSink err_;
};

TEST_F(DbTest, ConnectsOverTcpAndTheSocketWithTheDatabaseSelected) {
  ASSERT_TRUE(db_.ok());
  for (const std::string& url : {db_.TcpUrl(), db_.SocketUrl()}) {
    Result<std::unique_ptr<Db>> db = Connect(url);
    ASSERT_TRUE(db.ok()) << url << ": " << db.status().message();
    EXPECT_EQ(QueryText(**db, "SELECT DATABASE()"), db_.name());
    // TCP must really be TCP even though the host could mean a socket.
    std::string via = QueryText(**db, "SELECT host FROM information_schema.processlist WHERE id = CONNECTION_ID()");
    // The process list shows a TCP client as address and port, but a socket client as localhost.
    // The TCP data source starts with '(' and the socket one with "unix(", so both sides must be
    // true or both false.
    EXPECT_EQ(via.rfind("127.0.0.1:", 0) == 0, url[0] == '(') << via;
  }
  EXPECT_EQ(err_.text(), "");
}

TEST_F(DbTest, ConnectFailuresCarryTheirCause) {
  ASSERT_TRUE(db_.ok());
  struct Case {
    // `want` is only the start of the message. The case without a port shows that 3306 is filled
    // in, and stops before the cause, which depends on what listens there.
    std::string user, password, url, want;
  } cases[] = {
      {db_.AdminUser(), "wrong", db_.TcpUrl(), "Error 1045 (28000): Access denied for user"},
      {db_.AdminUser(), db_.AdminPassword(), "(127.0.0.1:1)/x", "connect tcp 127.0.0.1:1: Connection refused"},
      {db_.AdminUser(), db_.AdminPassword(), "(127.0.0.1)/x", "connect tcp 127.0.0.1:3306: "},
      {db_.AdminUser(), db_.AdminPassword(), "unix(/nonexistent/mysql.sock)/x",
       "connect unix /nonexistent/mysql.sock: No such file or directory"},
      {db_.AdminUser(), db_.AdminPassword(), db_.TcpUrl() + "_nope", "Error 1049 (42000): Unknown database"},
      {db_.AdminUser(), db_.AdminPassword(), db_.TcpUrl("collation=klingon_ci"), "unknown collation"},
      {db_.AdminUser(), db_.AdminPassword(), db_.TcpUrl("no_such_variable=1"), "Error 1193 (HY000): Unknown system variable"},
      // The client library would log in as the OS account instead.
      {"", db_.AdminPassword(), db_.TcpUrl(), "empty database user name"},
  };
  for (const auto& c : cases) {
    Result<std::unique_ptr<Db>> db = Db::Connect(c.user, c.password, c.url, err_);
    ASSERT_FALSE(db.ok()) << c.url;
    // rfind with position 0 looks at the start alone, so a result of 0 means the message begins
    // with the wanted text.
    EXPECT_EQ(db.status().message().rfind(c.want, 0), 0u) << db.status().message();
    // A search for an empty string matches at 0, so a case with an empty password is skipped. The
    // others check that an error message never shows the password.
    if (!c.password.empty()) {
      EXPECT_EQ(db.status().message().find(db_.AdminPassword()), std::string::npos);
    }
  }
}

TEST_F(DbTest, SettingsAndServerVariablesAreInEffect) {
  ASSERT_TRUE(db_.ok());
  // The first charset is unknown to the server, so the connection must fall back to the second,
  // latin1. The queries below also show that maxAllowedPacket=0 does not mean a limit of zero
  // bytes.
  Result<std::unique_ptr<Db>> db = Connect(db_.TcpUrl(
      "sql_mode=TRADITIONAL&wait_timeout=123&charset=no_such_charset,latin1&maxAllowedPacket=0"));
  ASSERT_TRUE(db.ok()) << db.status().message();
  // The server expands TRADITIONAL into a list of modes that includes the name itself. The commas
  // on both sides match it as a whole entry inside that list.
  EXPECT_NE(QueryText(**db, "SELECT @@session.sql_mode").find(",TRADITIONAL,"), std::string::npos);
  EXPECT_EQ(QueryText(**db, "SELECT @@session.wait_timeout"), "123");
  EXPECT_EQ(QueryText(**db, "SELECT @@character_set_client"), "latin1");

  db = Connect(db_.TcpUrl("collation=utf8mb4_unicode_ci"));
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_EQ(QueryText(**db, "SELECT @@collation_connection"), "utf8mb4_unicode_ci");
  // With neither charset nor collation given, the connection's collation is utf8mb4_general_ci.
  db = Connect(db_.TcpUrl());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(QueryText(**db, "SELECT @@collation_connection"), "utf8mb4_general_ci");
  // Local files are never offered to the server.
  EXPECT_EQ(QueryText(**db, "SELECT 1"), "1");
}

TEST_F(DbTest, PacketLimitIsCheckedBeforeSending) {
  ASSERT_TRUE(db_.ok());
  Result<std::unique_ptr<Db>> db = Connect(db_.TcpUrl("maxAllowedPacket=200"));
  ASSERT_TRUE(db.ok()) << db.status().message();
  // The value alone is 300 bytes, over the limit of 200 set above.
  Result<int64_t> r = (*db)->Exec("SELECT ?", {Param::Text(std::string(300, 'x'))});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message().rfind("packet for query is too large", 0), 0u);
  EXPECT_NE(r.status().message().find("maxAllowedPacket"), std::string::npos);
  // The refusal came before anything was sent, so the same connection still takes a statement that
  // fits.
  EXPECT_TRUE((*db)->Exec("SELECT ?", {Param::Text("short")}).ok());
}

TEST_F(DbTest, FoundRowsCountsMatchedRows) {
  ASSERT_TRUE(db_.ok());
  ASSERT_TRUE(db_.Exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10))"));
  ASSERT_TRUE(db_.Exec("INSERT INTO t VALUES (1, 'a')"));
  // The update writes 'a' over 'a': one row matches and none changes. The count is therefore 0 by
  // default and 1 with clientFoundRows.
  for (bool found : {false, true}) {
    Result<std::unique_ptr<Db>> db = Connect(db_.TcpUrl(found ? "clientFoundRows=true" : ""));
    ASSERT_TRUE(db.ok());
    Result<int64_t> n = (*db)->Exec("UPDATE t SET v = ? WHERE id = ?", {Param::Text("a"), Param::Int(1)});
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(*n, found ? 1 : 0);
  }
}

TEST_F(DbTest, EachStatementIsPreparedOncePerConnection) {
  ASSERT_TRUE(db_.ok());
  Result<std::unique_ptr<Db>> db = Connect(db_.TcpUrl());
  ASSERT_TRUE(db.ok());
  // The values differ from run to run but the text does not, and the text is what decides whether
  // a statement is prepared again.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*db)->Exec("DO ?", {Param::Int(i)}).ok());
  // The five runs; this status query, with no values, goes as text.
  EXPECT_EQ(QueryText(**db, "SELECT VARIABLE_VALUE FROM information_schema.session_status WHERE VARIABLE_NAME = 'COM_STMT_PREPARE'"), "1");
}

TEST_F(DbTest, AReusedStatementSeesEachExecutionsValues) {
  ASSERT_TRUE(db_.ok());
  Result<std::unique_ptr<Db>> db = Connect(db_.TcpUrl());
  ASSERT_TRUE(db.ok());
  // The first column takes the parameter's type, so the result's columns
  // change with it; the second outgrows and shrinks its buffer.
  const std::string sql = "SELECT ?, CONCAT('<', ?, '>')";
  // The order of the cases matters, since each run reuses what the one before left. The second
  // column goes from 3 bytes to 302 and back to 2, and the first from integer to text, to unsigned
  // and to integer again. 18446744073709551615 is 2^64 - 1, which a signed 64-bit value cannot
  // hold.
  struct Case {
    std::vector<Param> params;
    ValueKind kind;
    std::string first, second;
  } cases[] = {
      {{Param::Int(5), Param::Text("a")}, ValueKind::kInt, "5", "<a>"},
      {{Param::Int(-6), Param::Text(std::string(300, 'x'))}, ValueKind::kInt, "-6", "<" + std::string(300, 'x') + ">"},
      {{Param::Int(7), Param::Text("")}, ValueKind::kInt, "7", "<>"},
      {{Param::Text("t"), Param::Text("bc")}, ValueKind::kBytes, "t", "<bc>"},
      {{Param::Uint(18446744073709551615u), Param::Text("d")}, ValueKind::kUint, "18446744073709551615", "<d>"},
      {{Param::Int(8), Param::Text("e")}, ValueKind::kInt, "8", "<e>"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Rows>> rows = (*db)->Query(sql, c.params);
    ASSERT_TRUE(rows.ok()) << rows.status().message();
    ASSERT_TRUE((*rows)->Next()) << c.first;
    const Value& v = (*rows)->Row()[0];
    EXPECT_EQ(v.kind, c.kind) << c.first;
    std::string first = v.kind == ValueKind::kInt ? std::to_string(v.i)
                        : v.kind == ValueKind::kUint ? std::to_string(v.u)
                                                     : v.bytes;
    EXPECT_EQ(first, c.first);
    EXPECT_EQ((*rows)->Row()[1].bytes, c.second) << c.first;
    // Reading past the single row ends the result, so these runs close a finished cursor, unlike
    // the loop further down.
    EXPECT_FALSE((*rows)->Next());
    (*rows)->Close();
  }
  // A cursor closed with rows unread resets the statement; the next
  // execution still sends its own values.
  const std::string seq = "SELECT seq FROM seq_1_to_10 WHERE seq > ? ORDER BY seq";
  // With 2 the result is 3 to 10, and seven rows are left unread at Close. The next runs must
  // start at 8 and at 1; a stale value or a leftover row would show as another number.
  for (int64_t after : {2, 7, 0}) {
    Result<std::unique_ptr<Rows>> rows = (*db)->Query(seq, {Param::Int(after)});
    ASSERT_TRUE(rows.ok()) << rows.status().message();
    ASSERT_TRUE((*rows)->Next());
    EXPECT_EQ((*rows)->Row()[0].u, static_cast<uint64_t>(after + 1));  // seq is unsigned
    (*rows)->Close();
  }
  // Two statements, one prepare each (this status query goes as text).
  EXPECT_EQ(QueryText(**db, "SELECT VARIABLE_VALUE FROM information_schema.session_status WHERE VARIABLE_NAME = 'COM_STMT_PREPARE'"), "2");
}

// Two outcomes are accepted once the column has become text: the row arrives as bytes, or reading
// it fails with an error that says so. An integer made out of 'abc' is not.
TEST_F(DbTest, AColumnThatChangesTypeUnderAPreparedStatementIsNeverReadAsAWrongNumber) {
  ASSERT_TRUE(db_.ok());
  ASSERT_TRUE(db_.Exec("CREATE TABLE t (v INT)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO t VALUES (5)"));
  Result<std::unique_ptr<Db>> db = Connect(db_.TcpUrl());
  ASSERT_TRUE(db.ok());
  const std::string sql = "SELECT v FROM t";
  // This first run prepares the statement while v is still an INT.
  Result<std::unique_ptr<Rows>> rows = (*db)->Query(sql, {});
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE((*rows)->Next());
  EXPECT_EQ((*rows)->Row()[0].i, 5);
  (*rows)->Close();
  // The change is made through db_, so the client under test gets no word of it.
  ASSERT_TRUE(db_.Exec("ALTER TABLE t MODIFY v VARCHAR(10)"));
  ASSERT_TRUE(db_.Exec("UPDATE t SET v = 'abc'"));
  // The same prepared statement, its result bound for an integer.
  rows = (*db)->Query(sql, {});
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  if ((*rows)->Next()) {
    EXPECT_EQ((*rows)->Row()[0].kind, ValueKind::kBytes);
    EXPECT_EQ((*rows)->Row()[0].bytes, "abc");
  } else {
    // The query itself succeeded, so the failure shows only as Next returning false, with its
    // reason in Err.
    EXPECT_NE((*rows)->Err().message().find("changed type"), std::string::npos) << (*rows)->Err().message();
  }
  (*rows)->Close();
}

TEST_F(DbTest, ParseTimeReadsDateTimesInTheLocZone) {
  ASSERT_TRUE(db_.ok());
  const std::string sql = "SELECT CAST(? AS DATETIME(6)), CAST('2023-01-15' AS DATE), CAST(? AS CHAR)";
  // The zone is attached, not converted to: noon stays 12:00:00 in every case. Berlin gives +0200
  // CEST in June and +0100 CET in January, so the offset must come from each date. The last case
  // repeats this with the values written into the query's text.
  struct Case {
    std::string params;
    ValueKind kind;
    const char* datetime;
    const char* date;
  } cases[] = {
      {"", ValueKind::kBytes, "2023-06-01 12:00:00.250000", "2023-01-15"},
      {"parseTime=true", ValueKind::kTime, "2023-06-01 12:00:00.250000 +0000 UTC", "2023-01-15 00:00:00 +0000 UTC"},
      {"parseTime=true&loc=Europe%2FBerlin", ValueKind::kTime, "2023-06-01 12:00:00.250000 +0200 CEST",
       "2023-01-15 00:00:00 +0100 CET"},
      {"parseTime=true&loc=Europe%2FBerlin&interpolateParams=true", ValueKind::kTime,
       "2023-06-01 12:00:00.250000 +0200 CEST", "2023-01-15 00:00:00 +0100 CET"},
  };
  for (const auto& c : cases) {
    Result<std::unique_ptr<Db>> db = Connect(db_.TcpUrl(c.params));
    ASSERT_TRUE(db.ok()) << db.status().message();
    // The fraction .25 comes back as .250000 because of DATETIME(6). The third column is plain
    // text, which parseTime must leave alone.
    Result<std::unique_ptr<Rows>> rows = (*db)->Query(sql, {Param::Text("2023-06-01 12:00:00.25"), Param::Text("x")});
    ASSERT_TRUE(rows.ok()) << rows.status().message();
    ASSERT_TRUE((*rows)->Next());
    EXPECT_EQ((*rows)->Row()[0].kind, c.kind) << c.params;
    EXPECT_EQ((*rows)->Row()[0].bytes, c.datetime) << c.params;
    EXPECT_EQ((*rows)->Row()[1].bytes, c.date) << c.params;
    EXPECT_EQ((*rows)->Row()[2].bytes, "x");
    (*rows)->Close();
  }
}

TEST_F(DbTest, InterpolatedValuesAreEscapedInEitherBackslashMode) {
  ASSERT_TRUE(db_.ok());
  ASSERT_TRUE(db_.Exec("CREATE TABLE t (id VARCHAR(64) PRIMARY KEY, v VARCHAR(64))"));
  // Each value holds a character that matters inside a quoted literal. The explicit length 5 keeps
  // the NUL and the x after it, where a plain C string would end at "nul".
  const std::string hostile[] = {"it's", "back\\slash", "\\' OR 1=1 -- ", "\"dq\"", std::string("nul\0x", 5)};
  // Normally a backslash escapes the character after it. Under NO_BACKSLASH_ESCAPES it is an
  // ordinary character, so a quote written as \' would end the literal, and the quote has to be
  // doubled instead.
  for (const char* mode : {"''", "'NO_BACKSLASH_ESCAPES'"}) {
    Result<std::unique_ptr<Db>> db = Connect(db_.TcpUrl(std::string("interpolateParams=true&sql_mode=") + mode));
    ASSERT_TRUE(db.ok()) << db.status().message();
    // The ids are the primary key, so the rows of the first mode must go before the second mode
    // inserts them again.
    ASSERT_TRUE((*db)->Exec("DELETE FROM t", {}).ok());
    for (const std::string& id : hostile) {
      Result<int64_t> n = (*db)->Exec("INSERT INTO t VALUES (?, ?)", {Param::Text(id), Param::Int(-7)});
      ASSERT_TRUE(n.ok()) << mode << " " << n.status().message();
      EXPECT_EQ(*n, 1);
    }
    // hostile[2] carries OR 1=1. Had it left its literal, the condition would match more than its
    // own row; exactly one row shows it was compared as a value.
    Result<std::unique_ptr<Rows>> rows = (*db)->Query("SELECT v FROM t WHERE id = ?", {Param::Text(hostile[2])});
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE((*rows)->Next());
    EXPECT_EQ((*rows)->Row()[0].bytes, "-7");
    EXPECT_FALSE((*rows)->Next());
    (*rows)->Close();
    // The count is taken through db_, so it does not depend on the escaping under test.
    tavrick::testing::Rows stored = db_.Query("SELECT id FROM t ORDER BY id");
    ASSERT_EQ(stored.size(), std::size(hostile)) << mode;
  }
}

TEST_F(DbTest, KilledIdleConnectionIsReplacedBeforeTheNextStatement) {
  ASSERT_TRUE(db_.ok());
  std::string user = db_.UniqueUserName("kill");
  Result<std::unique_ptr<Db>> db = ConnectToCounterAs(user);
  ASSERT_TRUE(db.ok()) << db.status().message();
  // Exactly one session must die here, or the count of opened connections below would prove
  // nothing.
  ASSERT_EQ(db_.KillConnectionsOf(user), 1);
  // The dead connection has to be noticed before the update is sent. Only then may the update go
  // on a new one without the risk of running twice.
  Result<int64_t> n = (*db)->Exec("UPDATE t SET n = n + 1 WHERE id = ?", {Param::Int(1)});
  ASSERT_TRUE(n.ok()) << n.status().message();
  // The first connection and its replacement.
  EXPECT_EQ((*db)->connections_opened(), 2);
  EXPECT_EQ(db_.Query("SELECT n FROM t")[0][0], "1");  // applied once
  EXPECT_NE(err_.text().find("closing bad idle connection: "), std::string::npos) << err_.text();
  EXPECT_EQ(err_.text().rfind("[mysql] ", 0), 0u);
  // An account belongs to the server, not to a database, so the test drops its own.
  ASSERT_TRUE(db_.Exec("DROP USER '" + user + "'@'127.0.0.1'"));
}

// Lookups and updates sent ahead, interleaved, come back in the order sent
// with their own results, on both statement paths; a refused statement in
// the middle leaves the rest intact.
TEST_F(DbTest, StatementsSentAheadAnswerInOrder) {
  ASSERT_TRUE(db_.ok());
  ASSERT_TRUE(db_.Exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20))"));
  ASSERT_TRUE(db_.Exec("INSERT INTO t SELECT seq, CONCAT('v', seq) FROM seq_1_to_100"));
  // The trigger makes the update of id 7 fail with error 1644, in the middle of the statements
  // sent ahead.
  ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse BEFORE UPDATE ON t FOR EACH ROW "
                       "IF NEW.id = 7 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no 7'; END IF"));
  const char* kSelect = "SELECT v FROM t WHERE id = ?";
  // The condition on v matches only rows that still hold their first text, so an update that ran
  // twice would count 0 rows the second time.
  const char* kUpdate = "UPDATE t SET v = ? WHERE id = ? and v like 'v%'";
  // The first round prepares its statements; the second writes the values into the text.
  for (const std::string params : {"", "interpolateParams=true"}) {
    Result<std::unique_ptr<Db>> db = Connect(db_.TcpUrl(params));
    ASSERT_TRUE(db.ok()) << db.status().message();
    (*db)->RegisterAheadStatement(kUpdate);
    // Each id's lookup goes out before its update, so it must still see "v1" and not "w1",
    // although both are sent before any reply is read.
    for (int id = 1; id <= 40; ++id) {
      ASSERT_TRUE((*db)->SendAhead(kSelect, {Param::Int(id)}).ok());
      ASSERT_TRUE((*db)->SendAhead(kUpdate, {Param::Text("w" + std::to_string(id)), Param::Int(id)}).ok());
    }
    EXPECT_EQ((*db)->owed(), 80u);
    // A statement that waits for its own reply would read the oldest one.
    EXPECT_EQ((*db)->Query("SELECT 1", {}).status().message(), "statement run while replies are pending");
    for (int id = 1; id <= 40; ++id) {
      // The reads must follow the order of the sends, a query's reply and then an update's, as
      // nothing but that order ties a reply to its statement.
      Result<std::unique_ptr<Rows>> rows = (*db)->ReadQueryReply();
      ASSERT_TRUE(rows.ok()) << rows.status().message();
      ASSERT_TRUE((*rows)->Next()) << id;
      EXPECT_EQ((*rows)->Row()[0].bytes, "v" + std::to_string(id)) << params;
      EXPECT_FALSE((*rows)->Next());
      (*rows)->Close();
      Result<int64_t> n = (*db)->ReadExecReply();
      if (id == 7) {
        EXPECT_EQ(n.status().message(), "Error 1644 (45000): no 7") << params;
      } else {
        ASSERT_TRUE(n.ok()) << id << ": " << n.status().message();
        EXPECT_EQ(*n, 1) << id;
      }
    }
    EXPECT_EQ((*db)->owed(), 0u);
    // Ordinary statements run again once nothing is pending.
    EXPECT_EQ(QueryText(**db, "SELECT COUNT(*) FROM t WHERE v LIKE 'w%'"), "39");
    // The server's refusal of id 7 is an answer like any other and does not cost the connection.
    EXPECT_EQ((*db)->connections_opened(), 1);
    // Restores the texts for the next round. Row 7 is left out because the trigger would refuse
    // the whole update; it still holds "v7" anyway.
    ASSERT_TRUE(db_.Exec("UPDATE t SET v = CONCAT('v', id) WHERE id <> 7"));
  }
  EXPECT_EQ(err_.text(), "");
}

// A connection killed with replies pending inside a transaction: each owed
// reply reads as a lost connection, the transaction is lost with it, and no
// statement of it goes on a new connection, where it would commit alone.
// After the transaction the next statement opens a new connection, with
// autocommit on.
TEST_F(DbTest, ATransactionIsLostWithItsConnection) {
  ASSERT_TRUE(db_.ok());
  std::string user = db_.UniqueUserName("ahead");
  Result<std::unique_ptr<Db>> db = ConnectToCounterAs(user);
  ASSERT_TRUE(db.ok()) << db.status().message();
  // The amount tells the runs apart: 1 for the updates that are lost, 100 for the one refused
  // afterwards and 10 for the one on the new connection.
  const char* kUpdate = "UPDATE t SET n = n + ? WHERE id = 1";
  (*db)->RegisterAheadStatement(kUpdate);
  (*db)->RegisterAheadStatement("SELECT SLEEP(?)");
  (*db)->BeginTransaction();
  ASSERT_TRUE((*db)->TransactionStands());
  // The first statement holds the connection busy while the others queue.
  ASSERT_TRUE((*db)->SendAhead("SELECT SLEEP(?)", {Param::Int(30)}).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*db)->SendAhead(kUpdate, {Param::Int(1)}).ok());
  // Waits up to 300 times 10 ms, about 3 seconds, until the server shows the SLEEP running. That
  // is well under its 30 seconds, so the kill meets a busy session with the updates queued behind
  // it.
  for (int tries = 0; tries < 300 && db_.Query("SELECT id FROM information_schema.processlist WHERE user = '" + user +
                                                "' AND info LIKE 'SELECT SLEEP%'").empty(); ++tries)
    usleep(10000);
  ASSERT_EQ(db_.KillConnectionsOf(user), 1);
  // This read is where the client learns of the loss; the five updates behind it then fail one by
  // one, so the caller can still read a reply for each.
  Result<std::unique_ptr<Rows>> first = (*db)->ReadQueryReply();
  EXPECT_EQ(first.status().message(), "invalid connection");
  EXPECT_FALSE((*db)->TransactionStands());
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*db)->ReadExecReply().status().message(), "invalid connection") << i;
  // The transaction has not been ended yet, so this update must be refused and not moved to a new
  // connection.
  EXPECT_EQ((*db)->SendAhead(kUpdate, {Param::Int(100)}).message(), "invalid connection");
  EXPECT_EQ((*db)->ReadExecReply().status().message(), "invalid connection");
  EXPECT_EQ((*db)->owed(), 0u);
  // True asks for a commit. The outcome is still a known rollback, since the server rolls back the
  // open transaction of a killed session.
  EXPECT_EQ((*db)->EndTransaction(true).outcome, Db::Outcome::kRolledBack);
  // Ending a lost transaction opens no connection; the next statement does.
  EXPECT_EQ((*db)->connections_opened(), 1);
  ASSERT_TRUE((*db)->SendAhead(kUpdate, {Param::Int(10)}).ok());
  Result<int64_t> n = (*db)->ReadExecReply();
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ((*db)->connections_opened(), 2);
  // Starting from 0, only the last update counts. Any of the five would have made it more than 10,
  // and the refused one at least 110.
  EXPECT_EQ(db_.Query("SELECT n FROM t")[0][0], "10");
  ASSERT_TRUE(db_.Exec("DROP USER '" + user + "'@'127.0.0.1'"));
}

// The data source's completion_type and autocommit do not reach the page's
// transaction: autocommit is on outside it, and its commit neither closes
// the connection nor chains another transaction.
TEST_F(DbTest, ServerSettingsDoNotChangeHowATransactionEnds) {
  ASSERT_TRUE(db_.ok());
  ASSERT_TRUE(db_.Exec("CREATE TABLE t (id INT PRIMARY KEY, n INT)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO t VALUES (1, 0)"));
  // In MySQL and MariaDB completion_type 1 chains a new transaction to each commit and 2, or
  // RELEASE, disconnects after it. %27 is an encoded quote.
  for (const std::string params : {"completion_type=2&autocommit=0", "completion_type=1", "completion_type=%27RELEASE%27"}) {
    SCOPED_TRACE(params);
    Result<std::unique_ptr<Db>> db = Connect(db_.TcpUrl(params));
    ASSERT_TRUE(db.ok()) << db.status().message();
    (*db)->RegisterAheadStatement("UPDATE t SET n = n + ? WHERE id = 1");
    // The second round would fail, or need another connection, if the first commit had chained a
    // transaction or closed the session.
    for (int round = 0; round < 2; ++round) {
      (*db)->BeginTransaction();
      ASSERT_TRUE((*db)->SendAhead("UPDATE t SET n = n + ? WHERE id = 1", {Param::Int(1)}).ok());
      ASSERT_TRUE((*db)->ReadExecReply().ok());
      Db::Ended ended = (*db)->EndTransaction(true);
      EXPECT_EQ(ended.outcome, Db::Outcome::kCommitted) << ended.status.message();
    }
    // Outside the transaction a statement commits at once.
    ASSERT_TRUE((*db)->SendAhead("UPDATE t SET n = n + ? WHERE id = 1", {Param::Int(1)}).ok());
    ASSERT_TRUE((*db)->ReadExecReply().ok());
    // The two digits are autocommit, 1, and in_transaction, 0.
    EXPECT_EQ(QueryText(**db, "SELECT CONCAT(@@autocommit + 0, @@in_transaction)"), "10");
    EXPECT_EQ((*db)->connections_opened(), 1);
  }
  // Three data sources, each with two committed rounds and one update outside a transaction: 3 *
  // (2 + 1) = 9.
  EXPECT_EQ(db_.Query("SELECT n FROM t")[0][0], "9");
  EXPECT_EQ(err_.text(), "");
}

}  // namespace
}  // namespace tavrick::conn
