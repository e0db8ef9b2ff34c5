// The pass under faults, against real servers: the server killed, restarted
// or frozen, the tool's connection killed, a row locked by someone else,
// rows inserted while the pass runs, the tool itself killed. After each the
// table is checked row by row: only open rows in the window were written,
// only with a covering transaction, and no row was updated twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/link_check.h"
#include "support/private_server.h"
#include "support/run_binary.h"
#include "support/test_db.h"
#include "support/test_window.h"
#include "support/tool_process.h"

namespace tavrick {
namespace {

using testing::LinkChecker;
using testing::LinkReport;
using testing::RunResult;
using testing::TestDb;
using testing::TestServer;
using testing::ToolProcess;

using testing::kEnd;
using testing::kEndText;
using testing::kStart;
using testing::kStartText;
const std::vector<std::string> kNoViolations;

// Every line the tool may write on standard output during a pass.
const std::regex kPassLine(
    "Find events older than 1680h0m0s|Start 1685577600 end 1685663999|Found \\d+ events|"
    "Updated log \\d+ to transaction T[12]|Last event time was .*|"
    "(Failed query events .*|Error executing event query .*)|"
    "Failed to retrieve events .*Found 0 events|"
    "Failed to look up transaction for log \\d+: .*|Failed to update log \\d+: .*");

// Lines of `text` that are not pass lines.
std::vector<std::string> StrangeLines(const std::string& text) {
  std::vector<std::string> strange;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!std::regex_match(line, kPassLine)) strange.push_back(line);
    if (nl == std::string::npos) {
      strange.push_back("(no line break at the end)");
      break;
    }
    pos = nl + 1;
  }
  return strange;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// The data of every case: `n` log rows, ids 1..n, one a second from the
// window's end down, so that page order is id order. Most are open for
// keyholder U at lock L; T2 covers the newest 1500 seconds and T1 the rest.
// Every 10th row's keyholder has no transaction, every 7th row is linked
// already, and a few rows lie outside the window or are of kind 24.
void LoadFixture(TestDb& db, int n) {
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T1', " + std::to_string(kStart) + ", " +
                      std::to_string(kEnd - 1500) + "), ('T2', " + std::to_string(kEnd - 1499) + ", " +
                      std::to_string(kEnd) + "), ('TX', 0, 100)"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES "
                      "('T1','L','U'), ('T2','L','U'), ('TX','L','U')"));
  std::string sql;
  for (int i = 1; i <= n; ++i) {
    std::string keyholder = i % 10 == 0 ? "'NOBODY'" : "'U'";
    std::string tx = i % 7 == 0 ? "'OLD'" : "NULL";
    sql += sql.empty() ? "INSERT INTO vorn_access_point_log VALUES " : ",";
    sql += "(" + std::to_string(i) + ",1," + keyholder + ",'L'," + std::to_string(kEnd - i) + "," + tx + ")";
  }
  sql += ",(" + std::to_string(n + 1) + ",1,'U','L'," + std::to_string(kEnd + 1) + ",NULL)";
  sql += ",(" + std::to_string(n + 2) + ",1,'U','L'," + std::to_string(kStart - 1) + ",NULL)";
  sql += ",(" + std::to_string(n + 3) + ",24,'U','L'," + std::to_string(kEnd - 5) + ",NULL)";
  ASSERT_TRUE(db.Exec(sql));
}

// Makes the update of one row take `seconds` on the server, so that a test
// can act while that statement is in flight.
void SlowUpdateOf(TestDb& db, int id, int seconds) {
  ASSERT_TRUE(db.Exec("CREATE TRIGGER slow_update BEFORE UPDATE ON vorn_access_point_log FOR EACH ROW "
                      "IF NEW.access_point_log_id = " + std::to_string(id) + " THEN DO SLEEP(" +
                      std::to_string(seconds) + "); END IF"));
}

std::string TransactionOf(TestDb& db, int id) {
  auto rows = db.Query("SELECT transaction_id FROM vorn_access_point_log WHERE access_point_log_id = " +
                       std::to_string(id));
  return rows.empty() ? "(no row)" : rows[0][0].value_or("NULL");
}

// Polls until row `id` holds a transaction (the update committed).
bool WaitUntilLinked(TestDb& db, int id, double seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (TransactionOf(db, id) != "NULL") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Polls until the tool's connection sleeps in the slow update's trigger,
// and gives that connection's id ("" when it never did): the tool prints its
// update line before it sends the update, so acting on the line alone could
// come too early.
std::string WaitForSlowUpdate(TestDb& db, double seconds = 30) {
  for (int i = 0; i < seconds * 100; ++i) {
    // The trigger runs as its definer, so the list names that user then.
    auto rows = db.Query("SELECT id FROM information_schema.processlist WHERE db = '" + db.name() +
                         "' AND state = 'User sleep'");
    if (!rows.empty()) return rows[0][0].value_or("");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// The first and last lines of a long output, for failure messages.
std::string Brief(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (lines <= 40) return text;
  size_t head = 0;
  for (int i = 0; i < 20; ++i) head = text.find('\n', head) + 1;
  size_t tail = text.size() - 1;
  for (int i = 0; i < 20; ++i) tail = text.rfind('\n', tail - 1);
  return text.substr(0, head) + "...\n" + text.substr(tail + 1);
}

class FaultMatrix {
 public:
  explicit FaultMatrix(TestDb& db) : db_(db) {
    user_ = db.UniqueUserName("fault");
    EXPECT_TRUE(db.CreateLeastPrivilegeUser(user_, "fault-pw"));
  }
  std::vector<std::string> Args(const std::string& params = "") const {
    return {"-vorn-db-url", db_.TcpUrl(params), "-vorn-db-username", user_, "-vorn-db-password", "fault-pw",
            "-start", kStartText, "-end", kEndText};
  }
  RunResult Run(const std::string& params = "") {
    return testing::RunTool(Args(params), {.env = {{"TZ", "UTC"}}, .timeout_seconds = 120});
  }
  std::unique_ptr<ToolProcess> Spawn(const std::string& params = "") {
    return std::make_unique<ToolProcess>(Args(params), std::map<std::string, std::optional<std::string>>{{"TZ", "UTC"}});
  }
  // Starts the tool into `tool` and waits until it has written `line` and
  // the update after it sleeps in the slow trigger. Gives that update's
  // connection id, or "" after reporting why it never got there.
  std::string SpawnUntilUpdateSleeps(std::unique_ptr<ToolProcess>& tool, const std::string& line,
                                     const std::string& params = "") {
    tool = Spawn(params);
    if (!tool->WaitForOutput(line)) {
      ADD_FAILURE() << "no " << line << Brief(tool->out()) << tool->err();
      return "";
    }
    std::string sleeper = WaitForSlowUpdate(db_);
    if (sleeper.empty()) ADD_FAILURE() << "the update after " << line << " never reached the trigger";
    return sleeper;
  }
  const std::string& user() const { return user_; }

 private:
  TestDb& db_;
  std::string user_;
};

// A second run after a fault finishes the job: it exits 0 and every open row
// with a covering transaction is linked.
void ExpectASecondRunFinishes(FaultMatrix& fm, LinkChecker& links) {
  RunResult again = fm.Run();
  EXPECT_EQ(again.status, 0) << Brief(again.out) << again.err;
  EXPECT_EQ(StrangeLines(again.out), kNoViolations);
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, std::set<std::string>{});
}


// SIGKILL of the server while the update of row 5 is in flight, then later
// lookups and the next page meet a server that is gone.
TEST(FaultMatrixTest, ServerKilledMidPass) {
  testing::PrivateServer server;
  ASSERT_TRUE(server.ok());
  TestDb db(server.info());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 2500);
  SlowUpdateOf(db, 5, 30);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());

  std::unique_ptr<ToolProcess> tool;
  ASSERT_NE(fm.SpawnUntilUpdateSleeps(tool, "Updated log 5 to transaction T2\n"), "");
  ASSERT_TRUE(server.Kill9());
  RunResult r = tool->Finish();
  EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
  EXPECT_EQ(StrangeLines(r.out), kNoViolations);
  // The update in flight is lost, reported, and not repeated.
  EXPECT_NE(r.out.find("Updated log 5 to transaction T2\nFailed to update log 5: invalid connection\n"),
            std::string::npos) << Brief(r.out);
  // Every later lookup of the page fails to connect; then the next page.
  // Refused, or reset by the dying server while connecting or just after
  // its last accept.
  const std::string address = "connect tcp 127.0.0.1:" + std::to_string(server.info().port) + ": ";
  const std::string refused = address + "Connection refused";
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Failed to look up transaction for log 6: ((read greeting: |" +
                                                  address + ")Connection reset by peer|" + refused + ")\n")))
      << Brief(r.out);
  EXPECT_NE(r.out.find("Failed to look up transaction for log 1000: " + refused + "\n"), std::string::npos)
      << Brief(r.out);
  EXPECT_EQ(Count(r.out, "Updated log"), 5);
  EXPECT_TRUE(r.out.ends_with("Failed query events " + refused + "\nFailed to retrieve events " + refused +
                              "Found 0 events\n")) << Brief(r.out);
  EXPECT_NE(r.out.find("Found 0 events\n"), std::string::npos) << Brief(r.out);
  EXPECT_NE(r.err.find("[mysql] "), std::string::npos) << r.err;

  ASSERT_TRUE(server.Restart());
  ASSERT_TRUE(db.admin().Reconnect());
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.linked, (std::set<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(TransactionOf(db, 5), "NULL");  // rolled back by the restart

  ASSERT_TRUE(db.Exec("DROP TRIGGER slow_update"));
  ExpectASecondRunFinishes(fm, links);
}

// An orderly restart while the tool is between two pages: its held
// connection is found dead before the next page query, which then runs on
// a new connection. Also a restart while an update is in flight.
TEST(FaultMatrixTest, ServerRestarted) {
  testing::PrivateServer server;
  ASSERT_TRUE(server.ok());
  TestDb db(server.info());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 2500);
  // Row 999 is the last row of page 1 to be linked.
  SlowUpdateOf(db, 999, 2);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());

  std::unique_ptr<ToolProcess> tool;
  ASSERT_NE(fm.SpawnUntilUpdateSleeps(tool, "Updated log 999 to transaction T2\n"), "");
  // Hold the tool while the update finishes and the server restarts.
  ASSERT_TRUE(tool->Signal(SIGSTOP));
  ASSERT_TRUE(WaitUntilLinked(db, 999, 30));
  ASSERT_TRUE(server.Restart());
  ASSERT_TRUE(tool->Signal(SIGCONT));
  RunResult r = tool->Finish();
  EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
  EXPECT_EQ(StrangeLines(r.out), kNoViolations);
  EXPECT_EQ(r.out.find("Failed"), std::string::npos) << Brief(r.out);
  EXPECT_NE(r.out.find("Found 1000 events\n"), r.out.rfind("Found 1000 events\n"));
  EXPECT_NE(r.out.find("Found 500 events\n"), std::string::npos) << Brief(r.out);
  EXPECT_NE(r.err.find("closing bad idle connection: EOF\n"), std::string::npos) << r.err;
  ASSERT_TRUE(db.admin().Reconnect());
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, std::set<std::string>{});

  // Now with the update in flight: the shutdown ends the statement, which
  // is reported and not tried again; the rest of the pass goes on.
  ASSERT_TRUE(db.Exec("DROP TRIGGER slow_update"));
  ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL WHERE transaction_id LIKE 'T_'"));
  SlowUpdateOf(db, 5, 30);
  LinkChecker links2(db, kStart, kEnd);
  ASSERT_TRUE(links2.ok());
  ASSERT_NE(fm.SpawnUntilUpdateSleeps(tool, "Updated log 5 to transaction T2\n"), "");
  ASSERT_TRUE(tool->Signal(SIGSTOP));
  ASSERT_TRUE(server.Restart());
  ASSERT_TRUE(tool->Signal(SIGCONT));
  r = tool->Finish();
  EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
  EXPECT_EQ(StrangeLines(r.out), kNoViolations);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Updated log 5 to transaction T2\nFailed to update log 5: (.*)\n")))
      << Brief(r.out);
  EXPECT_EQ(m[1], "invalid connection");
  EXPECT_EQ(Count(r.out, "Failed"), 1) << Brief(r.out);
  EXPECT_NE(r.out.find("Found 500 events\n"), std::string::npos) << Brief(r.out);
  ASSERT_TRUE(db.admin().Reconnect());
  report = links2.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, std::set<std::string>{"5"});
  ASSERT_TRUE(db.Exec("DROP TRIGGER slow_update"));
  ExpectASecondRunFinishes(fm, links2);
}

// The server is frozen (SIGSTOP) while an update is in flight; readTimeout
// bounds every wait, so the tool reports and ends instead of hanging.
TEST(FaultMatrixTest, ServerStopsAnswering) {
  testing::PrivateServer server;
  ASSERT_TRUE(server.ok());
  TestDb db(server.info());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 12);
  SlowUpdateOf(db, 3, 2);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  std::ifstream pidfile(server.info().pidfile);
  pid_t server_pid = 0;
  ASSERT_TRUE(pidfile >> server_pid);

  std::unique_ptr<ToolProcess> tool;
  ASSERT_NE(fm.SpawnUntilUpdateSleeps(tool, "Updated log 3 to transaction T2\n", "readTimeout=1s"), "");
  ASSERT_EQ(kill(server_pid, SIGSTOP), 0);
  RunResult r = tool->Finish(90);
  ASSERT_EQ(kill(server_pid, SIGCONT), 0);
  EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
  EXPECT_EQ(StrangeLines(r.out), kNoViolations);
  EXPECT_NE(r.out.find("Updated log 3 to transaction T2\nFailed to update log 3: invalid connection\n"),
            std::string::npos) << Brief(r.out);
  // The later rows cannot reach the server either; each says so.
  for (int id : {4, 5, 6, 8, 9, 11, 12})
    EXPECT_NE(r.out.find("Failed to look up transaction for log " + std::to_string(id) + ": "), std::string::npos)
        << id << "\n" << Brief(r.out);
  EXPECT_NE(r.out.find("Failed to look up transaction for log 4: read greeting: i/o timeout\n"), std::string::npos)
      << Brief(r.out);

  // Once thawed, the server finishes the update the tool gave up on: the
  // failure report does not mean the row was left alone.
  ASSERT_TRUE(db.admin().Reconnect());
  EXPECT_TRUE(WaitUntilLinked(db, 3, 30));
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.linked, (std::set<std::string>{"1", "2", "3"}));
  ASSERT_TRUE(db.Exec("DROP TRIGGER slow_update"));
  ExpectASecondRunFinishes(fm, links);
}

// KILL of the tool's connection from another session: between two
// statements the next one runs on a new connection and the pass completes;
// with an update in flight that update fails, is not repeated, and the pass
// goes on.
TEST(FaultMatrixTest, ConnectionKilledBetweenAndDuringStatements) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 1200);
  SlowUpdateOf(db, 5, 1);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());

  std::unique_ptr<ToolProcess> tool;
  ASSERT_NE(fm.SpawnUntilUpdateSleeps(tool, "Updated log 5 to transaction T2\n"), "");
  ASSERT_TRUE(tool->Signal(SIGSTOP));
  ASSERT_TRUE(WaitUntilLinked(db, 5, 30));
  EXPECT_EQ(db.KillConnectionsOf(fm.user()), 1);
  ASSERT_TRUE(tool->Signal(SIGCONT));
  RunResult r = tool->Finish();
  EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
  EXPECT_EQ(StrangeLines(r.out), kNoViolations);
  EXPECT_EQ(r.out.find("Failed"), std::string::npos) << Brief(r.out);
  EXPECT_NE(r.err.find("closing bad idle connection: EOF\n"), std::string::npos) << r.err;
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, std::set<std::string>{});

  ASSERT_TRUE(db.Exec("DROP TRIGGER slow_update"));
  ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL WHERE transaction_id LIKE 'T_'"));
  SlowUpdateOf(db, 5, 30);
  LinkChecker links2(db, kStart, kEnd);
  ASSERT_TRUE(links2.ok());
  std::string sleeper = fm.SpawnUntilUpdateSleeps(tool, "Updated log 5 to transaction T2\n");
  ASSERT_NE(sleeper, "");
  ASSERT_TRUE(db.Exec("KILL " + sleeper));
  r = tool->Finish();
  EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
  EXPECT_EQ(StrangeLines(r.out), kNoViolations);
  EXPECT_NE(r.out.find("Updated log 5 to transaction T2\nFailed to update log 5: invalid connection\n"
                       "Updated log 6 to transaction T2\n"),
            std::string::npos) << Brief(r.out);
  EXPECT_EQ(Count(r.out, "Failed"), 1) << Brief(r.out);
  report = links2.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, std::set<std::string>{"5"});
  ASSERT_TRUE(db.Exec("DROP TRIGGER slow_update"));
  ExpectASecondRunFinishes(fm, links2);
}

// KILL while the server is still sending a page: rows of 20 KB make the
// page larger than the socket buffers, so the server is part-way through
// when the connection goes. The page fails as a whole and ends the pass.
TEST(FaultMatrixTest, ConnectionKilledWhileAPageIsSent) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  testing::VornSchemaOptions schema;
  schema.keyholder_id = "MEDIUMTEXT";
  ASSERT_TRUE(db.CreateVornSchema(schema));
  FaultMatrix fm(db);
  LoadFixture(db, 2500);
  // Page 2's rows carry 20 KB keyholders that no transaction names.
  ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET keyholder_id = REPEAT('N', 20000) "
                      "WHERE access_point_log_id BETWEEN 1001 AND 2000 AND keyholder_id = 'NOBODY'"));
  ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET keyholder_id = CONCAT('U', REPEAT(' ', 20000)) "
                      "WHERE access_point_log_id BETWEEN 1001 AND 2000 AND keyholder_id = 'U' AND access_point_log_id % 3 = 0"));
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());

  auto tool = fm.Spawn();
  ASSERT_TRUE(tool->WaitForOutput("Last event time was")) << Brief(tool->out()) << tool->err();
  // Stop the tool once its page-2 query runs, so the server fills the
  // socket and waits part-way through the rows.
  bool executing = false;
  for (int i = 0; i < 2000 && !executing; ++i) {
    ASSERT_TRUE(tool->Signal(SIGSTOP));
    executing = !db.Query("SELECT id FROM information_schema.processlist WHERE user = '" + fm.user() +
                          "' AND command = 'Execute' AND info LIKE 'SELECT access_point_log_id%'")
                     .empty();
    if (!executing) {
      ASSERT_TRUE(tool->Signal(SIGCONT));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(executing) << Brief(tool->out());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(db.KillConnectionsOf(fm.user()), 1);
  ASSERT_TRUE(tool->Signal(SIGCONT));
  RunResult r = tool->Finish();
  EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
  EXPECT_EQ(StrangeLines(r.out), kNoViolations);
  EXPECT_NE(r.out.find("Found 1000 events\n"), std::string::npos) << Brief(r.out);
  EXPECT_TRUE(r.out.ends_with("Error executing event query invalid connection\n"
                              "Failed to retrieve events invalid connectionFound 0 events\n"))
      << Brief(r.out);
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  for (const std::string& id : report.linked) EXPECT_LE(std::stoi(id), 1000) << id;
  ExpectASecondRunFinishes(fm, links);
}

// Another session holds a row lock on row 3: its update waits out
// innodb_lock_wait_timeout, fails with 1205, and the pass goes on.
TEST(FaultMatrixTest, RowLockedByAnotherSession) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 20);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  auto holder = db.Connect(db.AdminUser(), db.AdminPassword());
  ASSERT_TRUE(holder->ok());
  ASSERT_TRUE(holder->Exec("BEGIN"));
  ASSERT_EQ(holder->Query("SELECT * FROM vorn_access_point_log WHERE access_point_log_id = 3 FOR UPDATE").size(), 1u);

  RunResult r = fm.Run("innodb_lock_wait_timeout=1");
  EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
  EXPECT_EQ(StrangeLines(r.out), kNoViolations);
  EXPECT_NE(r.out.find("Updated log 3 to transaction T2\n"
                       "Failed to update log 3: Error 1205 (HY000): Lock wait timeout exceeded; try restarting transaction\n"
                       "Updated log 4 to transaction T2\n"),
            std::string::npos) << Brief(r.out);
  EXPECT_EQ(Count(r.out, "Failed"), 1) << Brief(r.out);
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, std::set<std::string>{"3"});
  ExpectASecondRunFinishes(fm, links);
}

// Rows inserted by another session while page 1 is handled, newer than the
// page and older, some at the page's boundary second: no old row is skipped.
TEST(FaultMatrixTest, RowsInsertedDuringThePass) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 2500);
  SlowUpdateOf(db, 5, 2);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());

  auto tool = fm.Spawn();
  ASSERT_TRUE(tool->WaitForOutput("Updated log 5 to transaction T2\n")) << Brief(tool->out()) << tool->err();
  auto other = db.Connect(db.AdminUser(), db.AdminPassword());
  ASSERT_TRUE(other->ok());
  std::string sql = "INSERT INTO vorn_access_point_log VALUES ";
  for (int i = 0; i < 1500; ++i) {
    // Newer than any row, or spread over the older rows.
    int64_t time = i % 2 ? kEnd : kEnd - 10 - i;
    sql += (i ? "," : "") + std::string("(") + std::to_string(10000 + i) + ",1,'U','L'," + std::to_string(time) + ",NULL)";
  }
  // At the second of page 1's last row (row 1000), before and after it in
  // the page order.
  sql += ",(20000,1,'U','L'," + std::to_string(kEnd - 1000) + ",NULL),(0,1,'U','L'," + std::to_string(kEnd - 1000) + ",NULL)";
  ASSERT_TRUE(other->Exec(sql));
  ASSERT_EQ(tool->out().find("Found 1000 events\nLast"), std::string::npos) << "page 1 ended before the insert";
  RunResult r = tool->Finish();
  EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
  EXPECT_EQ(StrangeLines(r.out), kNoViolations);
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, std::set<std::string>{});
  EXPECT_EQ(report.added.size(), 1502u);
  // Rows inserted behind the pass's position are visited in a later page.
  EXPECT_TRUE(report.added["0"].has_value());
  EXPECT_TRUE(report.added["11000"].has_value());
  // Rows ahead of it (newer, or later in the order at its second) are left
  // for the next run.
  EXPECT_FALSE(report.added["10001"].has_value());
  EXPECT_FALSE(report.added["20000"].has_value());
}

// SIGKILL of the tool after page 1's count line; then with an update in
// flight, which the server completes on its own.
TEST(FaultMatrixTest, ToolKilledMidPass) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 2500);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());

  auto tool = fm.Spawn();
  ASSERT_TRUE(tool->WaitForOutput("Found 1000 events\n")) << Brief(tool->out()) << tool->err();
  ASSERT_TRUE(tool->Signal(SIGKILL));
  RunResult r = tool->Finish();
  EXPECT_EQ(r.status, 128 + SIGKILL);
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_FALSE(report.missed.empty());

  SlowUpdateOf(db, 1501, 2);
  ASSERT_NE(fm.SpawnUntilUpdateSleeps(tool, "Updated log 1501 to transaction T1\n"), "");
  ASSERT_TRUE(tool->Signal(SIGKILL));
  tool->Finish();
  EXPECT_TRUE(WaitUntilLinked(db, 1501, 30));
  report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  ASSERT_TRUE(db.Exec("DROP TRIGGER slow_update"));
  ExpectASecondRunFinishes(fm, links);
}

}  // namespace
}  // namespace tavrick
