// The pass under faults, against real servers: the server killed, restarted
// or frozen, the tool's connection killed with statements in flight, a row
// locked by someone else, a deadlock, other writers linking rows meanwhile,
// rows inserted while the pass runs, the tool itself killed. After each the
// table is checked row by row: only open rows in the window were written,
// only with a covering transaction, no row was updated twice, and every row
// the output calls updated is linked unless a later line says otherwise.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <random>
#include <regex>
#include <thread>

#include "conn/server_instance.h"
#include "reconcile/page.h"
#include "reconcile/page_transaction.h"
#include "support/claimed_links.h"
#include "support/link_check.h"
#include "support/private_server.h"
#include "support/reply_losing_relay.h"
#include "support/run_binary.h"
#include "support/silent_port.h"
#include "support/tcp_table.h"
#include "support/test_db.h"
#include "support/test_window.h"
#include "support/tool_process.h"
#include "util/stop_request.h"

namespace tavrick {
namespace {

using testing::LinkChecker;
using testing::LinkReport;
using testing::OutputClaims;
using testing::RunResult;
using testing::TestDb;
using testing::Rows;
using testing::TestServer;
using testing::ToolProcess;

using testing::kEnd;
using testing::kEndText;
using testing::kStart;
using testing::kStartText;
const std::vector<std::string> kNoViolations;
const std::set<std::string> kNone;

// Every line the tool may write on standard output during a pass.
const std::regex kPassLine(
    "Find events older than 1680h0m0s|Start 1685577600 end 1685663999|Found \\d+ events|"
    "Updated log \\d+ to transaction T\\d|Last event time was .*|"
    "(Failed query events .*|Error executing event query .*)|"
    "Failed to retrieve events .*Found 0 events|"
    "Failed to look up transaction for log \\d+: .*|Failed to update log \\d+: .*|"
    "Log \\d+ changed meanwhile, left as it is");

const char* const kLockWaitTimeout =
    "Error 1205 (HY000): Lock wait timeout exceeded; try restarting transaction";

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

// What a run's output says about each row, by log id.
struct RowLines {
  std::map<std::string, std::string> updated;        // to which transaction
  std::map<std::string, std::string> failed_update;  // with which error
  std::map<std::string, std::string> failed_lookup;  // with which error
  std::set<std::string> changed;                     // "changed meanwhile"
  std::vector<std::string> repeated;                 // a row named twice alike
};

RowLines ReadRowLines(const std::string& out) {
  static const std::regex line(
      "Updated log (\\d+) to transaction (.*)|Failed to update log (\\d+): (.*)|"
      "Failed to look up transaction for log (\\d+): (.*)|Log (\\d+) changed meanwhile, left as it is");
  RowLines lines;
  auto put = [&](std::map<std::string, std::string>& into, const std::string& id, const std::string& what) {
    if (!into.emplace(id, what).second) lines.repeated.push_back(id);
  };
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    if (m[1].matched) {
      put(lines.updated, m[1], m[2]);
    } else if (m[3].matched) {
      put(lines.failed_update, m[3], m[4]);
    } else if (m[5].matched) {
      put(lines.failed_lookup, m[5], m[6]);
    } else if (!lines.changed.insert(m[7]).second) {
      lines.repeated.push_back(m[7]);
    }
  }
  return lines;
}

template <typename V>
std::set<std::string> Keys(const std::map<std::string, V>& m) {
  std::set<std::string> keys;
  for (const auto& [k, v] : m) keys.insert(k);
  return keys;
}

// Nothing the output says is contradicted by the table, and nothing is
// silently dropped: a row named in an "Updated log" line is linked to that
// transaction unless a later line says its update failed (then it is open)
// or that it changed meanwhile; every row left open that a transaction
// covers has a failure line, unless its page (ids above `visited_to`) was
// never read.
void ExpectEveryRowAccountedFor(const RowLines& lines, const LinkReport& report, int visited_to = 1 << 30) {
  EXPECT_EQ(lines.repeated, std::vector<std::string>{});
  for (const auto& [id, tx] : lines.updated) {
    if (auto failed = lines.failed_update.find(id); failed != lines.failed_update.end()) {
      // Of unknown outcome: linked by this run, or left open.
      auto it = report.links.find(id);
      if (failed->second.starts_with("outcome unknown: "))
        EXPECT_TRUE(it == report.links.end() || it->second == tx) << "row " << id << " holds " << it->second;
      else
        EXPECT_EQ(report.links.count(id), 0u) << "row " << id << " failed to update, yet is linked";
    } else if (!lines.changed.count(id)) {
      auto it = report.links.find(id);
      EXPECT_TRUE(it != report.links.end() && it->second == tx)
          << "row " << id << " was reported linked to " << tx << " but holds "
          << (it == report.links.end() ? "nothing" : it->second);
    }
  }
  for (const auto& [id, error] : lines.failed_update)
    EXPECT_TRUE(lines.updated.count(id)) << "update of row " << id << " failed without an Updated line";
  for (const std::string& id : lines.changed)
    EXPECT_TRUE(lines.updated.count(id)) << "row " << id << " changed meanwhile without an Updated line";
  for (const std::string& id : report.missed) {
    if (std::stoi(id) > visited_to) continue;
    EXPECT_TRUE(lines.failed_lookup.count(id) || lines.failed_update.count(id))
        << "row " << id << " is open with no line saying why";
  }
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

// Of the fixture's rows `from`..`to`: those the pass looks up (open), and
// those it links (open, with a transaction), each with its transaction.
bool LookedUp(int id) { return id % 7 != 0; }
bool Linkable(int id) { return LookedUp(id) && id % 10 != 0; }
std::map<std::string, std::string> LinkableRows(int from, int to) {
  std::map<std::string, std::string> rows;
  for (int id = from; id <= to; ++id)
    if (Linkable(id)) rows[std::to_string(id)] = id <= 1500 ? "T2" : "T1";
  return rows;
}

std::string LastEventLine(int id) {
  time_t t = static_cast<time_t>(kEnd - id);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000 UTC", gmtime(&t));
  return std::string("Last event time was ") + text + "\n";
}

// What a pass over LoadFixture(n) writes (n not a multiple of 1000): every
// row linked, except that the rows in `changed` were linked by another
// writer meanwhile, and that the update of each row in `failed` failed
// with that error.
std::string PassOutput(int n, const std::set<std::string>& changed = {},
                       const std::map<std::string, std::string>& failed = {}) {
  std::string text = "Find events older than 1680h0m0s\nStart 1685577600 end 1685663999\n";
  for (int from = 1; from <= n; from += 1000) {
    int to = std::min(n, from + 999);
    text += "Found " + std::to_string(to - from + 1) + " events\n";
    std::string outcomes;
    for (int id = from; id <= to; ++id) {
      std::string name = std::to_string(id);
      if (!Linkable(id)) continue;
      text += "Updated log " + name + " to transaction " + (id <= 1500 ? "T2" : "T1") + "\n";
      if (changed.count(name)) outcomes += "Log " + name + " changed meanwhile, left as it is\n";
      if (auto it = failed.find(name); it != failed.end())
        outcomes += "Failed to update log " + name + ": " + it->second + "\n";
    }
    text += outcomes + LastEventLine(to);
  }
  return text;
}

// Every linkable row of `from`..`to` failed with `error`.
std::map<std::string, std::string> AllFailed(int from, int to, const std::string& error) {
  std::map<std::string, std::string> failed;
  for (const auto& [id, tx] : LinkableRows(from, to)) failed[id] = error;
  return failed;
}

// Makes the first update of one row take `seconds` on the server, so that
// a test can act while that statement is in flight; a replay of the update
// runs at once. The flag lives in an Aria table, which no rollback restores.
void SlowUpdateOf(TestDb& db, int id, int seconds) {
  ASSERT_TRUE(db.Exec("CREATE TABLE slow_once (id INT) ENGINE=Aria"));
  ASSERT_TRUE(db.Exec("INSERT INTO slow_once VALUES (" + std::to_string(id) + ")"));
  ASSERT_TRUE(db.Exec("CREATE TRIGGER slow_update BEFORE UPDATE ON vorn_access_point_log FOR EACH ROW "
                      "IF NEW.access_point_log_id IN (SELECT id FROM slow_once) THEN "
                      "DELETE FROM slow_once; DO SLEEP(" + std::to_string(seconds) + "); END IF"));
}

std::string TransactionOf(TestDb& db, int id) {
  auto rows = db.Query("SELECT transaction_id FROM vorn_access_point_log WHERE access_point_log_id = " +
                       std::to_string(id));
  return rows.empty() ? "(no row)" : rows[0][0].value_or("NULL");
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

// Polls until a transaction of this test's database waits for a row lock,
// and gives its id ("" when none did). With `other_than`, only a different
// transaction counts.
std::string WaitForLockWait(TestDb& db, const std::string& other_than = "", double seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& row : db.QueryTransactions(
             "SELECT t.trx_id FROM information_schema.innodb_trx t JOIN information_schema.processlist p "
             "ON t.trx_mysql_thread_id = p.id WHERE t.trx_state = 'LOCK WAIT' AND p.db = '" + db.name() + "'"))
      if (row[0] && *row[0] != other_than) return *row[0];
  }
  return "";
}

// Polls until the server has no connection of `user` left: a connection
// whose client is gone has then been rolled back and closed.
bool WaitUntilGone(TestDb& db, const std::string& user, double seconds = 40) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (db.Query("SELECT id FROM information_schema.processlist WHERE user = '" + user + "'").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The first line where `got` and `want` part, with its number; "" when
// they are the same.
std::string FirstDifference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t at = 0, line = 1;
  while (at < got.size() && at < want.size() && got[at] == want[at]) {
    if (got[at] == '\n') ++line;
    ++at;
  }
  size_t from = got.rfind('\n', at == 0 ? 0 : at - 1);
  from = from == std::string::npos || at == 0 ? 0 : from + 1;
  auto line_at = [from](const std::string& text) { return text.substr(from, text.find('\n', from) - from); };
  return "line " + std::to_string(line) + ": got \"" + line_at(got) + "\", want \"" + line_at(want) + "\"";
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
  // The same through a relay on `port` in front of the server.
  RunResult RunVia(int port, const std::string& params = "") {
    std::vector<std::string> args = Args(params);
    args[1] = "(127.0.0.1:" + std::to_string(port) + ")/" + db_.name() + (params.empty() ? "" : "?" + params);
    return testing::RunTool(args, {.env = {{"TZ", "UTC"}}, .timeout_seconds = 120});
  }
  // With `small_pipe` the tool blocks on its output whenever the test has
  // not read it for 4 KiB.
  std::unique_ptr<ToolProcess> Spawn(const std::string& params = "", bool small_pipe = false) {
    return std::make_unique<ToolProcess>(Args(params), std::map<std::string, std::optional<std::string>>{{"TZ", "UTC"}},
                                         small_pipe ? 4096 : 0);
  }
  // Starts the tool into `tool` and waits until it has written `line` and
  // the update after it sleeps in the slow trigger. Gives that update's
  // connection id, or "" after reporting why it never got there.
  std::string SpawnUntilUpdateSleeps(std::unique_ptr<ToolProcess>& tool, const std::string& line,
                                     const std::string& params = "", bool small_pipe = false) {
    tool = Spawn(params, small_pipe);
    if (!tool->WaitForOutput(line)) {
      ADD_FAILURE() << "no " << line << Brief(tool->out()) << tool->err();
      return "";
    }
    std::string sleeper = WaitForSlowUpdate(db_);
    if (sleeper.empty()) ADD_FAILURE() << "the update after " << line << " never reached the trigger";
    // The statements behind the sleeping update are those the tool has
    // sent by then, and the tests count on all it can send: on a loaded
    // machine it may still be sending when the update is seen. With a small
    // pipe the test decides when the tool goes on and counts on nothing in
    // flight.
    if (!sleeper.empty() && !small_pipe && !tool->WaitUntilBlocked())
      ADD_FAILURE() << "the tool never came to wait on the sleeping update" << Brief(tool->out());
    return sleeper;
  }
  const std::string& user() const { return user_; }
  // As a DBA keeps the tool to one session: the pass's second connection
  // for its reads is refused, and it goes on one.
  void OneConnection() { EXPECT_TRUE(db_.AlterLeastPrivilegeUser(user_, "WITH MAX_USER_CONNECTIONS 1")); }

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
  EXPECT_EQ(report.missed, kNone);
}

// Starts the tool with a small output pipe and brings it to a stop right
// after page 1's commit, before the page 2 query: another writer links rows
// 101..700 while row 3's update sleeps (the updates go once all the page's
// lines are written), so page 1 ends with some 380 "changed meanwhile"
// lines, written after the commit. Once the first of them is read the test
// reads no more, and the tool blocks on the rest with its connection idle.
// Gives the rows the other writer linked.
std::set<std::string> StopAfterPageOneCommit(TestDb& db, FaultMatrix& fm, std::unique_ptr<ToolProcess>& tool) {
  SlowUpdateOf(db, 3, 2);
  if (fm.SpawnUntilUpdateSleeps(tool, "Updated log 999 to transaction T2\n", "", true).empty()) return {};
  EXPECT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = 'T2' WHERE access_point_log_id "
                      "BETWEEN 101 AND 700 AND transaction_id IS NULL AND keyholder_id = 'U'"));
  EXPECT_TRUE(tool->WaitForOutput("Log 101 changed meanwhile, left as it is\n")) << Brief(tool->out());
  return Keys(LinkableRows(101, 700));
}

// SIGKILL of the server while the update of row 5 is in flight, the
// page's other updates behind it (its lookups and lines are all done by
// then), and the server stays down. The page's transaction dies with the
// server, no row stays linked; the next attempt waits for a server for
// 30 s, finds none, and every row that had its "Updated log" line gets a
// failure line. Pages read before (page 2, asked for with page 1's
// lookups; page 3, when page 1's one statement failed) are dropped.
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
  ASSERT_NE(fm.SpawnUntilUpdateSleeps(tool, "Updated log 999 to transaction T2\n"), "");
  ASSERT_TRUE(server.Kill9());
  auto killed = std::chrono::steady_clock::now();
  RunResult r = tool->Finish();
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
  EXPECT_EQ(StrangeLines(r.out), kNoViolations);
  // The wait for a server, once, for the whole pass.
  EXPECT_GE(waited, 29.5);
  EXPECT_LT(waited, 40);
  EXPECT_NE(r.err.find("; trying again for up to 30s\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": still no connection after 30"), std::string::npos) << r.err;

  // The first connect after the kill may be reset by the dying server
  // rather than refused.
  const std::string address = "connect tcp 127.0.0.1:" + std::to_string(server.info().port) + ": ";
  const std::string refused = address + "Connection refused";
  RowLines lines = ReadRowLines(r.out);
  const std::string first = lines.failed_update["1"];
  EXPECT_TRUE(std::regex_match(first, std::regex("(read greeting: |" + address + ")Connection reset by peer|" + refused)))
      << first;
  const std::string page1 = PassOutput(1000, {}, AllFailed(1, 1000, first));
  const std::string end = "Failed query events " + refused + "\nFailed to retrieve events " + refused + "Found 0 events\n";
  // Pages read before the server went (page 2 is read right behind page
  // 1's lookups) are dropped unhandled: the next page's query goes again
  // and fails, as one page at a time would end.
  EXPECT_EQ(r.out, page1 + end) << r.err;

  ASSERT_TRUE(server.Restart());
  ASSERT_TRUE(db.admin().Reconnect());
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.linked, kNone);
  // Up to the last page handled.
  int handled = 1000;
  for (const auto* ids : {&lines.updated, &lines.failed_lookup})
    for (const auto& [id, what] : *ids) handled = std::max(handled, (std::stoi(id) + 999) / 1000 * 1000);
  ExpectEveryRowAccountedFor(lines, report, handled);
  ASSERT_TRUE(db.Exec("DROP TRIGGER slow_update"));
  ExpectASecondRunFinishes(fm, links);
}

// An orderly restart between page 1's commit and the page 2 query: the held
// connection is found dead before the query, which runs on a new one.
// Then a restart while the update of row 5 is in flight: the page's
// transaction is lost, and its updates are sent again on a new connection
// and committed.
TEST(FaultMatrixTest, ServerRestarted) {
  testing::PrivateServer server;
  ASSERT_TRUE(server.ok());
  TestDb db(server.info());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 2500);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());

  std::unique_ptr<ToolProcess> tool;
  std::set<std::string> others = StopAfterPageOneCommit(db, fm, tool);
  ASSERT_FALSE(others.empty());
  ASSERT_TRUE(server.Restart());
  RunResult r = tool->Finish();
  EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
  EXPECT_EQ(r.out, PassOutput(2500, others));
  EXPECT_NE(r.err.find("closing bad idle connection: EOF\n"), std::string::npos) << r.err;
  ASSERT_TRUE(db.admin().Reconnect());
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, kNone);
  ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);

  ASSERT_TRUE(db.Exec("DROP TRIGGER slow_update"));
  ASSERT_TRUE(db.Exec("DROP TABLE slow_once"));
  ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL WHERE transaction_id LIKE 'T_'"));
  SlowUpdateOf(db, 5, 30);
  LinkChecker links2(db, kStart, kEnd);
  ASSERT_TRUE(links2.ok());
  ASSERT_NE(fm.SpawnUntilUpdateSleeps(tool, "Updated log 999 to transaction T2\n"), "");
  ASSERT_TRUE(tool->Signal(SIGSTOP));
  ASSERT_TRUE(server.Restart());
  ASSERT_TRUE(tool->Signal(SIGCONT));
  r = tool->Finish();
  EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
  EXPECT_EQ(r.out, PassOutput(2500));
  EXPECT_NE(r.err.find("Lost connection to server during query\n"), std::string::npos) << r.err;
  ASSERT_TRUE(db.admin().Reconnect());
  report = links2.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, kNone);
  ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
  ExpectASecondRunFinishes(fm, links2);
}

// The server goes away in the middle of a pass over 4,500 rows, while
// page 3's update of row 2005 is in flight (page 4's query and lookups
// behind it), and is back 3 s later: an orderly restart, and a crash
// (SIGKILL) with the server started again. The tool waits for a server,
// and the pass goes on as if undisturbed: every line the same, every row
// linked, the whole run a few seconds longer.
TEST(FaultMatrixTest, AServerBackWithinTheWaitCostsAPause) {
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed and started again" : "restarted");
    testing::PrivateServer server;
    ASSERT_TRUE(server.ok());
    TestDb db(server.info());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.CreateVornSchema());
    FaultMatrix fm(db);
    LoadFixture(db, 4500);
    SlowUpdateOf(db, 2005, 30);
    LinkChecker links(db, kStart, kEnd);
    ASSERT_TRUE(links.ok());

    std::unique_ptr<ToolProcess> tool;
    ASSERT_NE(fm.SpawnUntilUpdateSleeps(tool, "Updated log 2999 to transaction T1\n"), "");
    auto gone = std::chrono::steady_clock::now();
    if (crash) {
      ASSERT_TRUE(server.Kill9());
    }
    ASSERT_TRUE(server.Restart(3));
    RunResult r = tool->Finish();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
    EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
    EXPECT_EQ(r.out, PassOutput(4500)) << r.err;
    EXPECT_NE(r.err.find("; trying again for up to 30s\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": connected again after "), std::string::npos) << r.err;
    EXPECT_LT(took, 20) << r.err;
    ASSERT_TRUE(db.admin().Reconnect());
    LinkReport report = links.Check();
    EXPECT_EQ(report.violations, kNoViolations);
    EXPECT_EQ(report.missed, kNone);
    ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
  }
}

// The server carries page 1's COMMIT out, its reply is lost with the
// connection, and no connection can be had after it (a relay that then
// refuses every connection: the server gone for good). The rows may be
// linked and cannot be read back: their lines say the outcome is unknown,
// not that they failed, and stderr counts them once. The run ends some 30
// s after the loss.
TEST(FaultMatrixTest, RowsACommitMayHaveKeptAreOfUnknownOutcomeWhenTheServerStaysAway) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 1200);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  testing::ReplyLosingRelay relay(db.server().port, "COMMIT AND NO CHAIN NO RELEASE");
  relay.RefuseAfterTheLastCut();
  ASSERT_TRUE(relay.Start());

  auto start = std::chrono::steady_clock::now();
  // With a read timeout the COMMIT goes once the update's reply is read, so
  // the reply the relay drops is the COMMIT's own: the server kept it.
  RunResult r = fm.RunVia(relay.port(), "readTimeout=30s");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(relay.cut());
  EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
  const std::string refused = "connect tcp 127.0.0.1:" + std::to_string(relay.port()) + ": Connection refused";
  EXPECT_EQ(r.out, PassOutput(1000, {}, AllFailed(1, 1000, "outcome unknown: " + refused)) +
                       "Failed query events " + refused + "\nFailed to retrieve events " + refused +
                       "Found 0 events\n")
      << r.err;
  const std::string count = "tavrick-unifier: " + std::to_string(LinkableRows(1, 1000).size()) +
                            " rows may have been linked; their outcome is unknown: " + refused + "\n";
  EXPECT_TRUE(r.err.ends_with(count)) << r.err;
  EXPECT_GE(took, 29.5);
  EXPECT_LT(took, 40);

  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  // The COMMIT was kept: not one of those rows failed.
  EXPECT_EQ(report.linked, Keys(LinkableRows(1, 1000)));
  ExpectEveryRowAccountedFor(ReadRowLines(r.out), report, 1000);
}

// The server is frozen (SIGSTOP) while the page's one update is in flight,
// held by row 3's trigger; readTimeout bounds every wait, so the tool
// reports and ends instead of hanging. The update's reply is given up on;
// the page goes again one row at a time and the replay cannot connect, so
// every row of the page fails with that, and once thawed the server rolls
// the abandoned transaction back: a failure line now means the row was
// left open.
TEST(FaultMatrixTest, ServerStopsAnswering) {
  testing::PrivateServer server;
  ASSERT_TRUE(server.ok());
  TestDb db(server.info());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 5);
  SlowUpdateOf(db, 3, 2);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  std::ifstream pidfile(server.info().pidfile);
  pid_t server_pid = 0;
  ASSERT_TRUE(pidfile >> server_pid);

  std::unique_ptr<ToolProcess> tool;
  ASSERT_NE(fm.SpawnUntilUpdateSleeps(tool, "Updated log 5 to transaction T2\n", "readTimeout=1s"), "");
  ASSERT_EQ(kill(server_pid, SIGSTOP), 0);
  RunResult r = tool->Finish(90);
  ASSERT_EQ(kill(server_pid, SIGCONT), 0);
  EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
  std::string expected = PassOutput(5);
  std::string failures;
  for (int id = 1; id <= 5; ++id) failures += "Failed to update log " + std::to_string(id) + ": read greeting: i/o timeout\n";
  expected.insert(expected.find("Last event"), failures);
  EXPECT_EQ(r.out, expected);
  // The session left running row 3's update could not be ended.
  EXPECT_NE(r.err.find("could not be ended on the server (no new connection: read greeting: i/o timeout)"),
            std::string::npos)
      << r.err;

  ASSERT_TRUE(db.admin().Reconnect());
  ASSERT_TRUE(WaitUntilGone(db, fm.user()));
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.linked, kNone);
  ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
  ExpectASecondRunFinishes(fm, links);
}

// KILL of the tool's connection from another session between two pages:
// the next page runs on a new connection and the pass completes.
TEST(FaultMatrixTest, ConnectionKilledBetweenPages) {
  // On one connection, and with the reads on a second: both are killed.
  for (bool one : {true, false}) {
    SCOPED_TRACE(one ? "one connection" : "reads apart");
    TestDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.CreateVornSchema());
    FaultMatrix fm(db);
    if (one) fm.OneConnection();
    LoadFixture(db, 1200);
    LinkChecker links(db, kStart, kEnd);
    ASSERT_TRUE(links.ok());

    std::unique_ptr<ToolProcess> tool;
    std::set<std::string> others = StopAfterPageOneCommit(db, fm, tool);
    ASSERT_FALSE(others.empty());
    int killed = db.KillConnectionsOf(fm.user());
    if (one) EXPECT_EQ(killed, 1);
    else EXPECT_GE(killed, 1);
    RunResult r = tool->Finish();
    EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
    EXPECT_EQ(r.out, PassOutput(1200, others));
    EXPECT_NE(r.err.find("closing bad idle connection: EOF\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no second connection") == std::string::npos, !one) << r.err;
    LinkReport report = links.Check();
    EXPECT_EQ(report.violations, kNoViolations);
    EXPECT_EQ(report.missed, kNone);
    ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
  }
}

// KILL of the tool's connection while the update of row 5 sleeps with the
// page's other updates behind it, prepared or sent as text. None is
// dropped silently: the transaction is lost with the connection, and the
// page's updates are sent again on a new connection and committed.
TEST(FaultMatrixTest, ConnectionKilledWithStatementsInFlight) {
  for (const char* params : {"", "interpolateParams=true"}) {
    SCOPED_TRACE(params);
    TestDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.CreateVornSchema());
    FaultMatrix fm(db);
    LoadFixture(db, 1200);
    SlowUpdateOf(db, 5, 30);
    LinkChecker links(db, kStart, kEnd);
    ASSERT_TRUE(links.ok());
    std::unique_ptr<ToolProcess> tool;
    std::string sleeper = fm.SpawnUntilUpdateSleeps(tool, "Updated log 999 to transaction T2\n", params);
    ASSERT_NE(sleeper, "");
    ASSERT_TRUE(db.Exec("KILL " + sleeper));
    RunResult r = tool->Finish();
    EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
    EXPECT_EQ(r.out, PassOutput(1200));
    LinkReport report = links.Check();
    EXPECT_EQ(report.violations, kNoViolations);
    EXPECT_EQ(report.missed, kNone);
    ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
    ExpectASecondRunFinishes(fm, links);
  }
}

// A trigger that sleeps `seconds` in the update of each of the rows `ids`,
// defined by the tool's account: a session runs a trigger under its
// definer's name, and an account may end only sessions under its own.
void SlowRowsOfTheTool(TestDb& db, FaultMatrix& fm, const std::string& ids, int seconds) {
  const std::string account = "'" + fm.user() + "'@'127.0.0.1'";
  ASSERT_TRUE(db.Exec("GRANT TRIGGER ON vorn_access_point_log TO " + account));
  ASSERT_TRUE(db.Exec("CREATE DEFINER = " + account + " TRIGGER slow_rows BEFORE UPDATE ON vorn_access_point_log "
                      "FOR EACH ROW IF NEW.access_point_log_id IN (" + ids + ") THEN DO SLEEP(" +
                      std::to_string(seconds) + "); END IF"));
}

// Rows whose update is slow: a trigger sleeps 2 s in every update of each
// row given, and readTimeout=1s gives up on it. Each slow row fails alone
// and costs nothing more: the session left running it is ended before the
// page goes again (in its next transaction, or the rows left one at a
// time, which five slow rows reach), and the rows sent behind it go again.
// Every line is true once the run ends, and a second run links exactly
// the rows still open, none "changed meanwhile".
TEST(FaultMatrixTest, SlowRowsCostOnlyThemselves) {
  const std::vector<std::vector<int>> cases = {{5, 8}, {5, 8, 12, 15, 19}};
  for (const std::vector<int>& slow : cases) {
    for (const char* params : {"readTimeout=1s", "readTimeout=1s&interpolateParams=true"}) {
      std::string ids;
      for (int id : slow) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
      SCOPED_TRACE(ids + " " + params);
      TestDb db;
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db.CreateVornSchema());
      FaultMatrix fm(db);
      LoadFixture(db, 1200);
      SlowRowsOfTheTool(db, fm, ids, 2);
      LinkChecker links(db, kStart, kEnd);
      ASSERT_TRUE(links.ok());

      // Shown, not asserted: how long the run took, and how often a
      // statement waited on a row lock meanwhile (a replay waiting on the
      // session it abandoned, when that session is not ended).
      auto lock_waits = [&] {
        return std::stol(db.Query("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                  "WHERE VARIABLE_NAME = 'INNODB_ROW_LOCK_WAITS'")[0][0].value_or("0"));
      };
      long waits = lock_waits();
      auto start = std::chrono::steady_clock::now();
      RunResult r = fm.Run(params);
      std::printf("[          ] slow rows %s, %s: run %.1f s, row lock waits %ld\n", ids.c_str(), params,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  lock_waits() - waits);
      std::map<std::string, std::string> failed;
      for (int id : slow) failed[std::to_string(id)] = "invalid connection";
      EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
      EXPECT_EQ(r.out, PassOutput(1200, {}, failed)) << r.err;
      EXPECT_EQ(r.err.find("could not be ended"), std::string::npos) << r.err;
      // Whatever the tool left running has ended by now, or never will.
      EXPECT_TRUE(WaitUntilGone(db, fm.user()));
      LinkReport report = links.Check();
      EXPECT_EQ(report.violations, kNoViolations);
      ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
      EXPECT_EQ(report.missed, Keys(failed));

      ASSERT_TRUE(db.Exec("DROP TRIGGER slow_rows"));
      RunResult again = fm.Run();
      EXPECT_EQ(again.status, 0) << Brief(again.out) << again.err;
      RowLines second = ReadRowLines(again.out);
      EXPECT_EQ(Keys(second.updated), report.missed);
      EXPECT_EQ(second.changed, kNone);
      EXPECT_EQ(links.Check().missed, kNone);
    }
  }
}

// A page's statement given up on (readTimeout, a slow row) while another
// writer links the page's other rows to the same transactions: the tool
// claims only the rows it linked itself. (With the statement's COMMIT sent
// right behind it, it could not have told whether the page was kept, and
// would have read the other writer's links back as its own.)
TEST(FaultMatrixTest, AnotherWritersLinksAreNotClaimedAfterAReadTimeout) {
  for (const char* params : {"readTimeout=1s", "readTimeout=1s&interpolateParams=true"}) {
    SCOPED_TRACE(params);
    TestDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.CreateVornSchema());
    FaultMatrix fm(db);
    LoadFixture(db, 2500);
    // On page 2: page 1 shows the page's statement at work first.
    SlowRowsOfTheTool(db, fm, "1005", 3);
    LinkChecker links(db, kStart, kEnd);
    ASSERT_TRUE(links.ok());

    auto tool = fm.Spawn(params);
    ASSERT_NE(WaitForSlowUpdate(db), "") << Brief(tool->out()) << tool->err();
    // Waits for the rows the tool's session holds, until it is ended.
    auto other = db.Connect(db.AdminUser(), db.AdminPassword());
    ASSERT_TRUE(other->ok());
    ASSERT_TRUE(other->Exec("UPDATE vorn_access_point_log SET transaction_id = IF(access_point_log_id <= 1500, "
                            "'T2', 'T1') WHERE access_point_log_id BETWEEN 1001 AND 2000 AND access_point_log_id "
                            "<> 1005 AND transaction_id IS NULL AND keyholder_id = 'U'"));
    long by_other = std::stol(other->Query("SELECT ROW_COUNT()")[0][0].value_or("-1"));
    RunResult r = tool->Finish();
    EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
    RowLines lines = ReadRowLines(r.out);
    long claimed = 0, linkable = 0;
    for (int id = 1001; id <= 2000; ++id) {
      if (!Linkable(id) || id == 1005) continue;
      ++linkable;
      const std::string name = std::to_string(id);
      if (lines.updated.count(name) && !lines.changed.count(name) && !lines.failed_update.count(name)) ++claimed;
    }
    EXPECT_GT(by_other, 0);
    EXPECT_EQ(claimed + by_other, linkable) << "claimed " << claimed << ", linked by the other writer " << by_other;
    EXPECT_TRUE(lines.failed_update.count("1005"));
    LinkReport report = links.Check();
    EXPECT_EQ(report.violations, kNoViolations);
    ASSERT_TRUE(db.Exec("DROP TRIGGER slow_rows"));
  }
}

// Bytes the server has not yet read from the tool's connections to
// `server_port` (the tool's statements queued behind the one it runs), from
// the kernel's socket tables: the tool's sockets by inode, then the server's
// end of each.
long UnreadByServer(pid_t tool, int server_port) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(tool) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<testing::TcpSocket> sockets = testing::TcpSockets();
  long unread = 0;
  for (const testing::TcpSocket& mine : sockets) {
    if (!inodes.count(mine.inode) || mine.remote_port != static_cast<unsigned>(server_port)) continue;
    for (const testing::TcpSocket& theirs : sockets)
      if (theirs.local_port == static_cast<unsigned>(server_port) && theirs.remote_port == mine.local_port)
        unread += theirs.unread;
  }
  return unread;
}

// KILL while the server is still sending a page: 400 rows of 200 KB make
// the page (80 MB) larger than loopback's socket buffers can grow (32 MB
// to receive and 4 MB to send by default), so the server is part-way
// through when the connection goes. The page's query was sent ahead, behind
// page 1's lookups: a read, it is asked again on a new connection, and the
// pass goes on as if undisturbed.
TEST(FaultMatrixTest, ConnectionKilledWhileAPageIsSent) {
  // On one connection, page 1's lookups wait behind page 2's rows; with the
  // reads on a second, page 2's rows are cut on that one.
  for (bool one : {true, false}) {
    SCOPED_TRACE(one ? "one connection" : "reads apart");
    TestDb db;
    ASSERT_TRUE(db.ok());
    testing::VornSchemaOptions schema;
    schema.keyholder_id = "MEDIUMTEXT";
    ASSERT_TRUE(db.CreateVornSchema(schema));
    FaultMatrix fm(db);
    if (one) fm.OneConnection();
    LoadFixture(db, 2500);
    // Page 2's rows carry 200 KB keyholders that no transaction names.
    ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET keyholder_id = REPEAT('N', 200000) "
                        "WHERE access_point_log_id BETWEEN 1001 AND 2000 AND keyholder_id = 'NOBODY'"));
    ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET keyholder_id = CONCAT('U', REPEAT(' ', 200000)) "
                        "WHERE access_point_log_id BETWEEN 1001 AND 2000 AND keyholder_id = 'U' AND access_point_log_id % 3 = 0"));
    LinkChecker links(db, kStart, kEnd);
    ASSERT_TRUE(links.ok());

    auto tool = fm.Spawn();
    ASSERT_TRUE(tool->WaitForOutput("Found 1000 events\n")) << Brief(tool->out()) << tool->err();
    // Stop the tool once its page-2 query runs with page 1's lookups sent
    // behind it (still unread by the server), so the server fills the socket
    // and waits part-way through the rows, and the tool's next step is to
    // read them.
    bool executing = false;
    for (int i = 0; i < 2000 && !executing; ++i) {
      ASSERT_TRUE(tool->Signal(SIGSTOP));
      executing = !db.Query("SELECT id FROM information_schema.processlist WHERE user = '" + fm.user() +
                            "' AND command = 'Execute' AND info LIKE 'SELECT access_point_log_id%'")
                       .empty() &&
                  (!one || UnreadByServer(tool->pid(), db.Port()) > 0);
      if (!executing) {
        ASSERT_TRUE(tool->Signal(SIGCONT));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ASSERT_TRUE(executing) << Brief(tool->out());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int killed = db.KillConnectionsOf(fm.user());
    if (one) EXPECT_EQ(killed, 1);
    else EXPECT_GE(killed, 1);
    ASSERT_TRUE(tool->Signal(SIGCONT));
    RunResult r = tool->Finish();
    EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
    EXPECT_EQ(StrangeLines(r.out), kNoViolations);
    EXPECT_EQ(FirstDifference(r.out, PassOutput(2500)), "") << r.err;
    LinkReport report = links.Check();
    EXPECT_EQ(report.violations, kNoViolations);
    EXPECT_EQ(report.missed, kNone);
    ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
  }
}

// The connection lost right after a statement of the page's transaction
// reached the server, before its reply came back:
// - after the COMMIT: the tool cannot tell whether the page was kept, so
//   it sends the page's updates again on a new connection; finding its
//   rows holding the links it made, it reports them as its own, not as
//   changed by another writer;
// - after the SET that opens the transaction: the transaction is lost
//   before any update, and goes again on a new connection;
// - the same, and the connection that replaces it lost too while it is
//   being set up (at the server's identity query): nothing of the page's
//   went there, so the transaction goes again on a third (before, every
//   row of the page failed, "invalid connection").
// Either way the output is that of a run without the faults.
TEST(FaultMatrixTest, ReplyLostInsideTheTransaction) {
  const std::vector<std::vector<std::string>> cuts = {
      {"COMMIT AND NO CHAIN NO RELEASE"}, {"SET autocommit=0"}, {"SET autocommit=0", conn::kServerInstanceQuery}};
  for (const std::vector<std::string>& statements : cuts) {
    for (const char* params : {"", "interpolateParams=true"}) {
      SCOPED_TRACE(statements.back() + " " + params);
      TestDb db;
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db.CreateVornSchema());
      FaultMatrix fm(db);
      LoadFixture(db, 1200);
      LinkChecker links(db, kStart, kEnd);
      ASSERT_TRUE(links.ok());
      testing::ReplyLosingRelay relay(db.server().port, statements);
      ASSERT_TRUE(relay.Start());

      RunResult r = fm.RunVia(relay.port(), params);
      EXPECT_TRUE(relay.cut());
      EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
      EXPECT_EQ(r.out, PassOutput(1200));
      LinkReport report = links.Check();
      EXPECT_EQ(report.violations, kNoViolations);
      EXPECT_EQ(report.missed, kNone);
      ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
    }
  }
}

// The connection lost at every command of a three-page pass, pages
// overlapping, one run each, prepared and as text: the replies owed are
// lost with it, and whatever had not reached the server, or may go again,
// goes on the next connection; a COMMIT whose reply was lost is read back.
// Every run past the first page's query ends as an undisturbed run does:
// the same lines, every row linked. (Lost while the rollback-on-timeout
// setting was read, before a page's transaction, every row of that page
// failed "invalid connection".)
TEST(FaultMatrixTest, ConnectionLostAtEveryCommand) {
  for (const char* params : {"", "interpolateParams=true"}) {
    SCOPED_TRACE(params);
    int commands = 0;
    {
      TestDb db;
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db.CreateVornSchema());
      FaultMatrix fm(db);
      LoadFixture(db, 2500);
      testing::ReplyLosingRelay relay(db.server().port, testing::ReplyLosingRelay::AtCommand{0});
      ASSERT_TRUE(relay.Start());
      RunResult r = fm.RunVia(relay.port(), params);
      ASSERT_EQ(r.status, 0) << r.err;
      commands = relay.commands();
    }
    ASSERT_GT(commands, 10);
    int cut = 0;
    for (int k = 1; k <= commands; ++k) {
      SCOPED_TRACE("lost at command " + std::to_string(k) + " of " + std::to_string(commands));
      TestDb db;
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db.CreateVornSchema());
      FaultMatrix fm(db);
      LoadFixture(db, 2500);
      LinkChecker links(db, kStart, kEnd);
      ASSERT_TRUE(links.ok());
      testing::ReplyLosingRelay relay(db.server().port, testing::ReplyLosingRelay::AtCommand{k});
      ASSERT_TRUE(relay.Start());
      RunResult r = fm.RunVia(relay.port(), params);
      // A command that owes no reply (a statement closed, the goodbye) cuts
      // nothing: that run is undisturbed.
      cut += relay.cut();
      LinkReport report = links.Check();
      EXPECT_EQ(report.violations, kNoViolations);
      // Lost while the first connection was set up, or at the first page's
      // query (nothing retries it): the run ends there, as one page at a
      // time ends it, nothing linked.
      static const std::regex ended_early(
          "Error \\[.*\\]\n|"
          "Find events older than 1680h0m0s\nStart \\d+ end \\d+\n"
          "(Failed query events|Error executing event query) (.*)\nFailed to retrieve events \\2Found 0 events\n");
      if (std::regex_match(r.out, ended_early)) {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(report.linked.empty());
        EXPECT_LT(k, 10);
        continue;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      const std::string difference = FirstDifference(r.out, PassOutput(2500));
      EXPECT_EQ(difference, "") << r.err;
      EXPECT_EQ(report.missed.size(), 0u);
      if (difference.empty()) ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
    }
    EXPECT_GT(cut, commands / 2);
  }
}

// Rows inserted by another session while page 1 is linked, newer than the
// pass's position and older, some at the boundary seconds of pages 3 and
// 4: no row older than the pages read is skipped. By then pages 1 to 3 are
// read (page 2 asked for with page 1's lookups, page 3 with page 2's, and
// read while page 1's updates are on their way), page 4 is asked for behind
// page 1's COMMIT (read before the insert or after it, as the slow row
// falls), and page 5 is not.
TEST(FaultMatrixTest, RowsInsertedDuringThePass) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 5500);
  SlowUpdateOf(db, 5, 2);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());

  auto tool = fm.Spawn();
  ASSERT_NE(WaitForSlowUpdate(db), "") << Brief(tool->out()) << tool->err();
  auto other = db.Connect(db.AdminUser(), db.AdminPassword());
  ASSERT_TRUE(other->ok());
  std::string sql = "INSERT INTO vorn_access_point_log VALUES ";
  for (int i = 0; i < 1500; ++i) {
    // Newer than any row, or spread over page 3 (rows 2001 to 3000) and
    // older.
    int64_t time = i % 2 ? kEnd : kEnd - 2010 - 2 * i;
    sql += (i ? "," : "") + std::string("(") + std::to_string(10000 + i) + ",1,'U','L'," + std::to_string(time) + ",NULL)";
  }
  // At the second of page 3's last row (row 3000), before it in the page
  // order; at the second of page 4's (row 4000), after it.
  sql += ",(20000,1,'U','L'," + std::to_string(kEnd - 3000) + ",NULL),(0,1,'U','L'," + std::to_string(kEnd - 4000) + ",NULL)";
  ASSERT_TRUE(other->Exec(sql));
  ASSERT_EQ(tool->out().find("Last event time"), std::string::npos) << "page 1 ended before the insert";
  RunResult r = tool->Finish();
  EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
  EXPECT_EQ(StrangeLines(r.out), kNoViolations);
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, std::set<std::string>{});
  EXPECT_EQ(report.added.size(), 1502u);
  // Rows inserted behind the pages read are visited in a later page.
  EXPECT_TRUE(report.added["0"].has_value());
  EXPECT_TRUE(report.added["11000"].has_value());
  EXPECT_TRUE(report.added["11498"].has_value());
  // Rows ahead of them (newer, in a page read already, or earlier in the
  // order at its second) are left for the next run.
  EXPECT_FALSE(report.added["10001"].has_value());
  EXPECT_FALSE(report.added["10400"].has_value());
  EXPECT_FALSE(report.added["20000"].has_value());
}

// Another session holds row 3's lock (FOR UPDATE) past the tool's
// innodb_lock_wait_timeout. With the server's default the timeout undoes
// only the statement: row 3 fails alone and the rest of the page commits.
// On a server started with --innodb-rollback-on-timeout it takes the
// page's transaction with it: row 3 fails at once, and the page goes again
// without it and commits. Either way one line, one row left open.
TEST(FaultMatrixTest, RowLockedByAnotherSession) {
  for (bool rollback_on_timeout : {false, true}) {
    SCOPED_TRACE(rollback_on_timeout ? "--innodb-rollback-on-timeout" : "the server's default");
    std::unique_ptr<testing::PrivateServer> server;
    if (rollback_on_timeout) {
      server = std::make_unique<testing::PrivateServer>(std::vector<std::string>{"--innodb-rollback-on-timeout"});
      ASSERT_TRUE(server->ok());
    }
    auto db = server ? std::make_unique<TestDb>(server->info()) : std::make_unique<TestDb>();
    ASSERT_TRUE(db->ok());
    ASSERT_TRUE(db->CreateVornSchema());
    FaultMatrix fm(*db);
    LoadFixture(*db, 20);
    LinkChecker links(*db, kStart, kEnd);
    ASSERT_TRUE(links.ok());
    auto holder = db->Connect(db->AdminUser(), db->AdminPassword());
    ASSERT_TRUE(holder->ok());
    ASSERT_TRUE(holder->Exec("BEGIN"));
    ASSERT_EQ(holder->Query("SELECT * FROM vorn_access_point_log WHERE access_point_log_id = 3 FOR UPDATE").size(), 1u);

    RunResult r = fm.Run("innodb_lock_wait_timeout=1");
    EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
    EXPECT_EQ(r.out, PassOutput(20, {}, {{"3", kLockWaitTimeout}}));
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(holder->Exec("ROLLBACK"));
    LinkReport report = links.Check();
    EXPECT_EQ(report.violations, kNoViolations);
    EXPECT_EQ(report.missed, std::set<std::string>{"3"});
    ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
    ExpectASecondRunFinishes(fm, links);
  }
}

// A deadlock inside a page: another session holds row 19, the tool's update
// of row 19 waits while holding rows 1..18, and the session then asks for
// row 2. The session has written far more, so the server rolls the tool's
// transaction back (1213); the page is sent again and committed.
TEST(FaultMatrixTest, DeadlockInsideAPage) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 40);
  ASSERT_TRUE(db.Exec("CREATE TABLE ballast (id INT PRIMARY KEY) ENGINE=InnoDB"));
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  auto other = db.Connect(db.AdminUser(), db.AdminPassword());
  ASSERT_TRUE(other->ok());
  ASSERT_TRUE(other->Exec("BEGIN"));
  ASSERT_TRUE(other->Exec("SET STATEMENT max_recursive_iterations = 10000 FOR INSERT INTO ballast WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s "
                          "WHERE n < 5000) SELECT n FROM s"));
  ASSERT_EQ(other->Query("SELECT * FROM vorn_access_point_log WHERE access_point_log_id = 19 FOR UPDATE").size(), 1u);

  auto deadlocks = [&] { return db.Query("SHOW GLOBAL STATUS LIKE 'Innodb_deadlocks'").at(0).at(1).value_or(""); };
  const std::string deadlocks_before = deadlocks();
  auto tool = fm.Spawn("innodb_lock_wait_timeout=30");
  // The tool's wait on row 19, holding rows 1 to 18: a wait seen earlier
  // (a moment's, before row 2 is locked) would let the session take row 2
  // with no deadlock.
  bool holding = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!holding && std::chrono::steady_clock::now() < deadline)
    holding = !db.QueryTransactions("SELECT t.trx_id FROM information_schema.innodb_trx t JOIN information_schema.processlist p "
                                    "ON t.trx_mysql_thread_id = p.id WHERE t.trx_state = 'LOCK WAIT' "
                                    "AND t.trx_rows_modified >= 18 AND p.db = '" + db.name() + "'")
                   .empty();
  ASSERT_TRUE(holding) << Brief(tool->out());
  // Granted only because the tool's transaction was the one rolled back.
  std::string error;
  EXPECT_EQ(other->TryExec("SELECT * FROM vorn_access_point_log WHERE access_point_log_id = 2 FOR UPDATE", &error), 0u)
      << error;
  ASSERT_TRUE(other->Exec("ROLLBACK"));
  EXPECT_EQ(std::stoll(deadlocks()), std::stoll(deadlocks_before) + 1);
  RunResult r = tool->Finish();
  EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
  EXPECT_EQ(r.out, PassOutput(40));
  EXPECT_EQ(r.err, "");
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.linked, Keys(LinkableRows(1, 40)));
}

// Another session holds row 3's lock, the tool's update of row 3 waits, and
// that session links row 3 to another covering transaction and commits:
// the row keeps the other session's link, and the tool says so.
TEST(FaultMatrixTest, RowLinkedByAnotherSessionWhileTheUpdateWaits) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 20);
  // T9 covers row 3 only, as T2 does.
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T9', " + std::to_string(kEnd - 3) + ", " +
                      std::to_string(kEnd - 3) + ")"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES "
                      "('T9','L','U')"));
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  auto holder = db.Connect(db.AdminUser(), db.AdminPassword());
  ASSERT_TRUE(holder->ok());
  ASSERT_TRUE(holder->Exec("BEGIN"));
  ASSERT_EQ(holder->Query("SELECT * FROM vorn_access_point_log WHERE access_point_log_id = 3 FOR UPDATE").size(), 1u);

  auto tool = fm.Spawn("innodb_lock_wait_timeout=30");
  ASSERT_TRUE(tool->WaitForOutput("Updated log 4 ")) << Brief(tool->out()) << tool->err();
  ASSERT_NE(WaitForLockWait(db), "");
  std::smatch m;
  const std::string seen = tool->out();
  ASSERT_TRUE(std::regex_search(seen, m, std::regex("Updated log 3 to transaction (T2|T9)\n")));
  const std::string mine = m[1], theirs = mine == "T2" ? "T9" : "T2";
  ASSERT_TRUE(holder->Exec("UPDATE vorn_access_point_log SET transaction_id = '" + theirs +
                           "' WHERE access_point_log_id = 3"));
  ASSERT_TRUE(holder->Exec("COMMIT"));
  RunResult r = tool->Finish();
  EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
  std::string expected = PassOutput(20, {"3"});
  expected.replace(expected.find("Updated log 3 to transaction T2"), 31, "Updated log 3 to transaction " + mine);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(TransactionOf(db, 3), theirs);
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, kNone);
}

// Two runs of the tool at once over the same window, and a third writer
// linking random rows (to T3 or T4, which cover what T2 and T1 cover) with
// a guarded update of its own: every row is linked exactly once and
// correctly, and each run's "Updated log" lines name exactly the rows it
// linked itself, except those it says changed meanwhile.
TEST(FaultMatrixTest, TwoRunsAndAnotherWriterAtOnce) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 2900);
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction SELECT 'T3', transaction_date_start, transaction_date_end "
                      "FROM vorn_transaction WHERE transaction_id = 'T2'"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction SELECT 'T4', transaction_date_start, transaction_date_end "
                      "FROM vorn_transaction WHERE transaction_id = 'T1'"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES "
                      "('T3','L','U'), ('T4','L','U')"));
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  auto writer = db.Connect(db.AdminUser(), db.AdminPassword());
  ASSERT_TRUE(writer->ok());

  auto a = fm.Spawn(), b = fm.Spawn();
  std::atomic<bool> done = false;
  std::set<std::string> theirs;
  std::thread other([&] {
    std::mt19937 random(12);
    for (int i = 0; i < 3000 && !done; ++i) {
      std::string id = std::to_string(1 + random() % 2900);
      if (!writer->Exec("UPDATE vorn_access_point_log SET transaction_id = IF(key_log_time >= " +
                        std::to_string(kEnd - 1499) + ", 'T3', 'T4') WHERE access_point_log_id = " + id +
                        " AND transaction_id IS NULL AND keyholder_id = 'U'"))
        break;
      if (mysql_affected_rows(writer->raw()) == 1) theirs.insert(id);
    }
  });
  // Both outputs are read at once: a run blocked on a full pipe would hold
  // its page's locks, and the other run would wait for them.
  RunResult ra, rb;
  std::thread finish_b([&] { rb = b->Finish(); });
  ra = a->Finish();
  finish_b.join();
  done = true;
  other.join();
  EXPECT_EQ(ra.status, 0) << Brief(ra.out) << ra.err;
  EXPECT_EQ(rb.status, 0) << Brief(rb.out) << rb.err;
  EXPECT_EQ(StrangeLines(ra.out), kNoViolations);
  EXPECT_EQ(StrangeLines(rb.out), kNoViolations);
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);  // among them: no row updated twice
  EXPECT_EQ(report.missed, kNone);

  std::set<std::string> linked_by_a, linked_by_b;
  for (auto [run, into] : {std::pair{&ra, &linked_by_a}, std::pair{&rb, &linked_by_b}}) {
    RowLines lines = ReadRowLines(run->out);
    EXPECT_EQ(lines.failed_update, (std::map<std::string, std::string>{}));
    EXPECT_EQ(lines.failed_lookup, (std::map<std::string, std::string>{}));
    ExpectEveryRowAccountedFor(lines, report);
    for (const auto& [id, tx] : lines.updated)
      if (!lines.changed.count(id)) into->insert(id);
  }
  // Each linked row was linked by exactly one of the three.
  std::set<std::string> all;
  size_t total = 0;
  for (const auto* set : {&linked_by_a, &linked_by_b, &theirs}) {
    all.insert(set->begin(), set->end());
    total += set->size();
  }
  EXPECT_EQ(total, all.size()) << "a row was linked by two writers";
  EXPECT_EQ(all, report.linked);
}

// Lines that take back a link the table holds: "changed meanwhile" for a
// row holding the transaction of its own "Updated log" line (a link of the
// tool's own), and a failure line for such a row.
std::pair<int, int> OwnLinksTakenBack(const RowLines& lines, const LinkReport& report) {
  int changed = 0, failed = 0;
  for (const auto& [id, tx] : lines.updated) {
    auto it = report.links.find(id);
    if (it == report.links.end() || it->second != tx) continue;
    changed += lines.changed.count(id) > 0;
    failed += lines.failed_update.count(id) > 0;
  }
  return {changed, failed};
}

// A log in an engine that cannot roll back (MyISAM, Aria): a statement
// that fails keeps the rows it wrote, and nothing undoes a transaction. A
// trigger refuses one row of each page before it is written, and another
// one after (the row stays written, the update fails), prepared and with
// the values written into the text. The rows go one guarded update each;
// the refused row fails alone, the one written before its refusal is read
// back and found holding its own line's transaction: no "changed
// meanwhile" line for a link of the tool's own, no failure line for a
// linked row.
TEST(FaultMatrixTest, LogsThatCannotRollBack) {
  const std::set<std::string> refused_before = {"303", "1303", "2304"}, refused_after = {"505", "1506", "2405"};
  for (const char* engine : {"MyISAM", "Aria"}) {
    for (const char* params : {"", "interpolateParams=true"}) {
      SCOPED_TRACE(std::string(engine) + " " + params);
      TestDb db;
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db.CreateVornSchema());
      ASSERT_TRUE(db.Exec(std::string("ALTER TABLE vorn_access_point_log ENGINE=") + engine));
      FaultMatrix fm(db);
      LoadFixture(db, 2500);
      for (const auto& [when, ids] : {std::pair{"BEFORE", &refused_before}, std::pair{"AFTER", &refused_after}}) {
        std::string list;
        for (const std::string& id : *ids) list += (list.empty() ? "" : ", ") + id;
        ASSERT_TRUE(db.Exec(std::string("CREATE TRIGGER refuse_") + when + " " + when +
                            " UPDATE ON vorn_access_point_log FOR EACH ROW IF NEW.access_point_log_id IN (" + list +
                            ") THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF"));
      }
      LinkChecker links(db, kStart, kEnd);
      ASSERT_TRUE(links.ok());
      RunResult r = fm.Run(params);
      std::map<std::string, std::string> failed;
      for (const std::string& id : refused_before) failed[id] = "Error 1644 (45000): refused";
      EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
      EXPECT_EQ(r.out, PassOutput(2500, {}, failed)) << r.err;
      LinkReport report = links.Check();
      EXPECT_EQ(report.violations, kNoViolations);
      EXPECT_EQ(report.missed, refused_before);
      for (const std::string& id : refused_after) EXPECT_TRUE(report.linked.count(id)) << id;
      RowLines lines = ReadRowLines(r.out);
      auto [changed, failed_linked] = OwnLinksTakenBack(lines, report);
      std::printf("[          ] %s %s: %d own links \"changed meanwhile\", %d linked rows \"failed\"\n", engine,
                  params, changed, failed_linked);
      EXPECT_EQ(changed, 0);
      ExpectEveryRowAccountedFor(lines, report);
    }
  }
}

// KILL QUERY of the tool's updates on a MyISAM log, from another session,
// again and again: one row in 25 sleeps in its update before it is
// written, another after (written, then interrupted, 1317). An update
// interrupted after its write is read back and counts as linked; one
// interrupted before fails alone. Every line is true.
TEST(FaultMatrixTest, KillQueryOfTheUpdatesOnALogThatCannotRollBack) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  ASSERT_TRUE(db.Exec("ALTER TABLE vorn_access_point_log ENGINE=MyISAM"));
  FaultMatrix fm(db);
  LoadFixture(db, 1200);
  ASSERT_TRUE(db.Exec("CREATE TRIGGER sleep_before BEFORE UPDATE ON vorn_access_point_log FOR EACH ROW "
                      "IF NEW.access_point_log_id % 25 = 13 THEN DO SLEEP(1); END IF"));
  ASSERT_TRUE(db.Exec("CREATE TRIGGER sleep_after AFTER UPDATE ON vorn_access_point_log FOR EACH ROW "
                      "IF NEW.access_point_log_id % 25 = 1 THEN DO SLEEP(1); END IF"));
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  auto killer = db.Connect(db.AdminUser(), db.AdminPassword());
  ASSERT_TRUE(killer->ok());
  std::atomic<bool> done = false;
  std::atomic<int> kills = 0;
  // Only the triggers sleep. By the query's own id: a statement that
  // ended meanwhile is not hit, nor the one after it.
  std::thread storm([&] {
    while (!done) {
      for (const auto& row : killer->Query("SELECT query_id FROM information_schema.processlist WHERE db = '" +
                                           db.name() + "' AND state = 'User sleep'"))
        if (row[0] && killer->TryExec("KILL QUERY ID " + *row[0]) == 0) ++kills;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  RunResult r = fm.Run();
  done = true;
  storm.join();
  EXPECT_GT(kills, 40);
  EXPECT_EQ(StrangeLines(r.out), kNoViolations);
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  RowLines lines = ReadRowLines(r.out);
  auto [changed, failed_linked] = OwnLinksTakenBack(lines, report);
  std::printf("[          ] %d kills: %d own links \"changed meanwhile\", %d linked rows \"failed\", %zu failure "
              "lines\n", kills.load(), changed, failed_linked, lines.failed_update.size());
  ExpectEveryRowAccountedFor(lines, report);
  EXPECT_EQ(lines.changed, kNone);
  for (const auto& [id, error] : lines.failed_update) {
    EXPECT_EQ(std::stoi(id) % 25, 13) << id << ": " << error;
    EXPECT_EQ(error, "Error 1317 (70100): Query execution was interrupted") << id;
  }
  for (int id = 1; id <= 1200; id += 25)
    if (Linkable(id)) {
      EXPECT_TRUE(report.linked.count(std::to_string(id))) << id;
    }
}

// Ids that are not unique: the log's key is (access_point_log_id,
// key_log_time), or it has none. 18 ids name two open rows each, of
// different times and so different transactions; where the key allows,
// 4 name two rows alike in every value the page read (one of them linked
// already); ids unsigned at the top of their
// range, text times, text ids, each prepared or written into the text; a
// MyISAM log too.
// Each update names its row by the values the page read and links one
// row: every row holds a transaction that covers it, and each id's lines
// name exactly the transactions its rows now hold.
TEST(FaultMatrixTest, IdsThatAreNotUnique) {
  struct Case {
    std::string key, id_type, time_type, id, params, engine = "InnoDB";
  } cases[] = {
      {"PRIMARY KEY (access_point_log_id, key_log_time)", "BIGINT", "BIGINT", "seq", ""},
      {"PRIMARY KEY (access_point_log_id, key_log_time)", "BIGINT", "BIGINT", "seq", "interpolateParams=true"},
      {"PRIMARY KEY (access_point_log_id, key_log_time(20))", "BIGINT UNSIGNED", "TEXT",
       "18446744073709551615 - seq", ""},
      {"KEY (key_log_time(20))", "VARCHAR(64)", "TEXT", "CONCAT('id-', seq)", "interpolateParams=true"},
      {"KEY (key_log_time)", "BIGINT UNSIGNED", "DOUBLE", "18446744073709551615 - seq", "interpolateParams=true"},
      {"KEY (access_point_log_id)", "BIGINT", "BIGINT", "seq", ""},
      {"KEY (access_point_log_id)", "BIGINT", "BIGINT", "seq", "", "MyISAM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.id_type + " " + c.time_type + " " + c.params + " " + c.engine);
    TestDb db;
    ASSERT_TRUE(db.ok());
    testing::VornSchemaOptions schema;
    schema.access_point_log_id = c.id_type;
    schema.key_log_time = c.time_type;
    ASSERT_TRUE(db.CreateVornSchema(schema));
    ASSERT_TRUE(db.Exec("ALTER TABLE vorn_access_point_log DROP PRIMARY KEY, DROP KEY key_log_time, ADD " + c.key +
                        ", ENGINE=" + c.engine));
    FaultMatrix fm(db);
    ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T1', " + std::to_string(kStart) + ", " +
                        std::to_string(kEnd - 1500) + "), ('T2', " + std::to_string(kEnd - 1499) + ", " +
                        std::to_string(kEnd) + ")"));
    ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES "
                        "('T1','L','U'), ('T2','L','U')"));
    // Rows 1..1200 a second apart from the window's end (T2), every 7th
    // linked already and every 10th without a transaction; then the twins.
    const std::string end = std::to_string(kEnd);
    ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log SELECT " + c.id + ", 1, IF(seq % 10 = 0, 'NOBODY', 'U'), "
                        "'L', " + end + " - seq, IF(seq % 7 = 0, 'OLD', NULL) FROM seq_1_to_1200"));
    std::string twins;
    int n = 0;
    for (int id = 1; id <= 1200 && n < 18; id += 41)
      if (Linkable(id)) twins += (n++ ? ", " : "") + std::to_string(id);
    ASSERT_EQ(n, 18);
    // 1600 seconds older: T1 covers them.
    ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log SELECT " + c.id + ", 1, 'U', 'L', " + end +
                        " - 1600 - seq, NULL FROM seq_1_to_1200 WHERE seq IN (" + twins + ")"));
    // Rows alike in every value but their link, where the key allows; none
    // is a page's last row (the next page goes on after its time and id).
    const bool alike = !c.key.starts_with("PRIMARY");
    if (alike) {
      ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log SELECT " + c.id + ", 1, 'U', 'L', " + end +
                          " - seq, NULL FROM seq_1_to_1200 WHERE seq IN (2, 501, 1001, 1003)"));
    }
    auto covering = [](const std::string& which) {
      return "EXISTS (SELECT 1 FROM vorn_transaction t JOIN vorn_transaction_schedule s ON s.transaction_id = "
             "t.transaction_id WHERE s.access_point_id = l.access_point_id AND s.user_id = l.keyholder_id AND "
             "t.transaction_date_start <= l.key_log_time AND t.transaction_date_end >= l.key_log_time" + which + ")";
    };
    auto count = [&](const std::string& where) {
      auto rows = db.Query("SELECT COUNT(*) FROM vorn_access_point_log l WHERE " + where);
      return rows.empty() ? -1 : std::stoi(rows[0][0].value_or("-1"));
    };
    // 926 of rows 1..1200, the 18 twins, and the 4 rows alike (one of
    // them beside a row linked already).
    EXPECT_EQ(count("transaction_id IS NULL AND " + covering("")), alike ? 948 : 944);

    RunResult r = fm.Run(c.params);
    EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
    EXPECT_EQ(StrangeLines(std::regex_replace(r.out, std::regex("Updated log [^\n]* to"), "Updated log 1 to")),
              kNoViolations);
    EXPECT_EQ(r.out.find("changed meanwhile"), std::string::npos) << Brief(r.out);
    EXPECT_EQ(r.out.find("Failed"), std::string::npos) << Brief(r.out);
    const int wrong = count("transaction_id IS NOT NULL AND transaction_id <> 'OLD' AND NOT " +
                            covering(" AND t.transaction_id = l.transaction_id"));
    std::printf("[          ] %s, %s: %d rows hold a transaction that does not cover them\n", c.key.c_str(),
                c.params.c_str(), wrong);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(count("transaction_id IS NULL AND " + covering("")), 0);
    // Each id's lines, as a multiset of transactions, against its rows.
    std::map<std::string, std::multiset<std::string>> said, held;
    static const std::regex updated("Updated log ([^\n]*) to transaction (T\\d)");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), updated); it != std::sregex_iterator(); ++it)
      said[(*it)[1]].insert((*it)[2]);
    for (const auto& row : db.Query("SELECT access_point_log_id, transaction_id FROM vorn_access_point_log "
                                    "WHERE transaction_id IN ('T1', 'T2')"))
      held[row[0].value_or("")].insert(row[1].value_or(""));
    EXPECT_EQ(said, held);
    EXPECT_EQ(held.size(), alike ? 927u : 926u);
  }
}

// SIGKILL of the tool: right after page 1's count line (its small output
// pipe keeps it from getting anywhere near the commit), with an update of
// page 2 in flight, and at seeded random moments during a pass over three
// pages. Pages are committed whole, so after each kill every page is linked
// entirely or not at all; the run that finishes leaves the table identical,
// row by row, to a single uninterrupted run over a copy of the data.
TEST(FaultMatrixTest, ToolKilledMidPass) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 2900);
  auto links = std::make_unique<LinkChecker>(db, kStart, kEnd);
  ASSERT_TRUE(links->ok());
  auto kill_and_check = [&](std::unique_ptr<ToolProcess>& tool) {
    EXPECT_TRUE(tool->Signal(SIGKILL));
    EXPECT_EQ(tool->Finish().status, 128 + SIGKILL);
    EXPECT_TRUE(WaitUntilGone(db, fm.user()));
    LinkReport report = links->Check();
    EXPECT_EQ(report.violations, kNoViolations);
    for (int from = 1; from <= 2900; from += 1000) {
      std::set<std::string> page = Keys(LinkableRows(from, std::min(2900, from + 999))), linked;
      for (const std::string& id : page) {
        if (report.linked.count(id)) linked.insert(id);
      }
      EXPECT_TRUE(linked.empty() || linked == page) << "page from " << from << ": " << linked.size() << " of "
                                                    << page.size() << " rows linked";
    }
    return report;
  };

  auto tool = fm.Spawn("", true);
  ASSERT_TRUE(tool->WaitForOutput("Found 1000 events\n")) << Brief(tool->out()) << tool->err();
  EXPECT_EQ(kill_and_check(tool).linked, kNone);

  SlowUpdateOf(db, 1501, 2);
  ASSERT_NE(fm.SpawnUntilUpdateSleeps(tool, "Updated log 1501 to transaction T1\n"), "");
  EXPECT_EQ(kill_and_check(tool).linked, Keys(LinkableRows(1, 1000)));
  ASSERT_TRUE(db.Exec("DROP TRIGGER slow_update"));

  // Random moments: the kill follows the "Updated log" line of a random open
  // row before row 2400. With the small pipe the tool gets at most some 8 KiB
  // of lines further, short of the last page's commit.
  ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL WHERE transaction_id LIKE 'T_'"));
  links = std::make_unique<LinkChecker>(db, kStart, kEnd);
  ASSERT_TRUE(links->ok());
  std::mt19937 random(20230601);
  for (int i = 0; i < 4; ++i) {
    Rows open = db.Query("SELECT access_point_log_id FROM vorn_access_point_log WHERE transaction_id IS NULL AND "
                         "keyholder_id = 'U' AND access_point_log_id < 2400 ORDER BY access_point_log_id");
    if (open.empty()) break;
    std::string row = open[random() % open.size()][0].value_or("");
    SCOPED_TRACE("killed after row " + row);
    tool = fm.Spawn("", true);
    ASSERT_TRUE(tool->WaitForOutput("Updated log " + row + " ")) << Brief(tool->out()) << tool->err();
    kill_and_check(tool);
  }
  ExpectASecondRunFinishes(fm, *links);

  TestDb copy;
  ASSERT_TRUE(copy.ok());
  ASSERT_TRUE(copy.CreateVornSchema());
  FaultMatrix fm_copy(copy);
  LoadFixture(copy, 2900);
  EXPECT_EQ(fm_copy.Run().status, 0);
  const std::string all = "SELECT * FROM vorn_access_point_log ORDER BY access_point_log_id";
  EXPECT_EQ(db.Query(all), copy.Query(all));
}

// While the tool waits on its output (a pipe nobody reads, here within
// page 1's lines) it holds no transaction and no lock: another writer's
// update of a row of the page goes through at once, and the tool then
// finds that row linked. Under SERIALIZABLE the lookups are plain
// consistent reads: rows of the transaction tables locked by another
// session hold up no lookup.
TEST(FaultMatrixTest, NothingIsLockedWhileTheToolWaitsOnItsOutput) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 2500);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  auto other = db.Connect(db.AdminUser(), db.AdminPassword());
  ASSERT_TRUE(other->ok());
  ASSERT_TRUE(other->Exec("SET SESSION innodb_lock_wait_timeout = 1"));
  ASSERT_TRUE(other->Exec("BEGIN"));
  ASSERT_EQ(other->Query("SELECT * FROM vorn_transaction WHERE transaction_id = 'T1' FOR UPDATE").size(), 1u);

  auto tool = fm.Spawn("tx_isolation=%27SERIALIZABLE%27&innodb_lock_wait_timeout=1", true);
  ASSERT_TRUE(tool->WaitForOutput("Found 1000 events\n")) << Brief(tool->out()) << tool->err();
  // Unread, the pipe fills within page 1's lines.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(tool->out().find("Last event"), std::string::npos);
  EXPECT_EQ(db.QueryTransactions("SELECT t.trx_id FROM information_schema.innodb_trx t JOIN information_schema.processlist p "
                     "ON t.trx_mysql_thread_id = p.id WHERE p.user = '" + fm.user() + "'"),
            Rows{});
  std::string error;
  EXPECT_EQ(other->TryExec("UPDATE vorn_access_point_log SET transaction_id = 'T2' WHERE access_point_log_id = 8", &error),
            0u)
      << error;
  ASSERT_TRUE(other->Exec("COMMIT"));
  RunResult r = tool->Finish();
  EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
  EXPECT_EQ(r.out, PassOutput(2500, {"8"}));
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, kNone);
  ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
}

// The server closes the tool's idle connection (wait_timeout) while the
// tool blocks on its output in the middle of page 2, the next page's
// lookups answered and waiting on that connection: their replies are read
// from it, and the page's updates go on a new connection, as they would
// one statement at a time.
TEST(FaultMatrixTest, IdleConnectionClosedWhileTheOutputBlocks) {
  for (const char* params : {"wait_timeout=2", "wait_timeout=2&interpolateParams=true"}) {
    SCOPED_TRACE(params);
    TestDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.CreateVornSchema());
    FaultMatrix fm(db);
    LoadFixture(db, 2500);
    LinkChecker links(db, kStart, kEnd);
    ASSERT_TRUE(links.ok());
    std::string expected = PassOutput(2500);
    // A line in the middle of page 2.
    size_t middle = expected.find("Found", expected.find("Found") + 1);
    for (int k = 0; k < 400 && middle != std::string::npos; ++k) middle = expected.find('\n', middle) + 1;
    ASSERT_NE(middle, std::string::npos);
    std::string line = expected.substr(middle, expected.find('\n', middle) - middle + 1);

    auto tool = fm.Spawn(params, true);
    ASSERT_TRUE(tool->WaitForOutput(line)) << Brief(tool->out()) << tool->err();
    // Unread, the pipe fills: the tool blocks until the server has closed
    // the idle connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    RunResult r = tool->Finish();
    EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
    EXPECT_EQ(r.out, expected) << r.err;
    LinkReport report = links.Check();
    EXPECT_EQ(report.violations, kNoViolations);
    EXPECT_EQ(report.missed, kNone);
    ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
  }
}

// The state letter of a process in /proc ('T' once stopped), or '?'.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

// Ctrl-Z while the page's transaction is open (an update sleeping on the
// server) stops the tool only once the transaction has ended: stopped, the
// tool holds no lock, and the page is committed. The same while the thread
// that opens the second connection still waits (sent by a relay to a port
// that never greets): that thread must not take the signal and stop the
// tool inside the transaction.
TEST(FaultMatrixTest, CtrlZWaitsForTheTransactionToEnd) {
  for (bool opening : {false, true}) {
    SCOPED_TRACE(opening ? "a second connection opening" : "one page");
    TestDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.CreateVornSchema());
    FaultMatrix fm(db);
    const int rows = opening ? 1200 : 20;
    LoadFixture(db, rows);
    SlowUpdateOf(db, 5, 2);
    LinkChecker links(db, kStart, kEnd);
    ASSERT_TRUE(links.ok());
    testing::SilentPort silent;
    testing::ReplyLosingRelay balancer({db.Port(), silent.port()}, std::vector<std::string>{});
    ASSERT_TRUE(silent.ok() && balancer.Start());
    std::vector<std::string> args = fm.Args();
    if (opening) args[1] = "(127.0.0.1:" + std::to_string(balancer.port()) + ")/" + db.name();
    ToolProcess tool(args, {{"TZ", "UTC"}});
    ASSERT_TRUE(tool.WaitForOutput(opening ? "Updated log 999 to transaction T2\n" : "Updated log 19 to transaction T2\n"))
        << Brief(tool.out()) << tool.err();
    ASSERT_NE(WaitForSlowUpdate(db), "");
    ASSERT_TRUE(tool.WaitUntilBlocked());
    ASSERT_TRUE(tool.Signal(SIGTSTP));
    for (int i = 0; i < 1000 && ProcessState(tool.pid()) != 'T'; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ProcessState(tool.pid()), 'T');
    EXPECT_EQ(db.QueryTransactions("SELECT t.trx_id FROM information_schema.innodb_trx t JOIN information_schema.processlist p "
                       "ON t.trx_mysql_thread_id = p.id WHERE p.user = '" + fm.user() + "'"),
              Rows{});
    EXPECT_EQ(links.Check().linked, Keys(LinkableRows(1, opening ? 1000 : rows)));
    ASSERT_TRUE(tool.Signal(SIGCONT));
    RunResult r = tool.Finish();
    EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
    EXPECT_EQ(r.out, PassOutput(rows));
  }
}

// SIGTERM, SIGINT and SIGHUP at seeded random moments of a pass over three
// pages, over TCP and the socket: the tool stops looking rows up, links
// those whose lines it wrote, writes their outcomes and ends by the signal.
// Half the moments follow a random row's "Updated log" line with the small
// pipe (the tool then waits on its output in phase 1), half a random delay
// with the output read at once (phase 2 too). Every "Updated log" line
// stands for a link afterwards, unless a later line of its page takes it
// back; an interrupted page has no last-event line.
TEST(FaultMatrixTest, StopSignalsLeaveEveryLineTrue) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 2900);
  const unsigned seed = static_cast<unsigned>(std::time(nullptr));
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    for (bool socket : {false, true}) {
      for (bool small_pipe : {true, false}) {
        ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL WHERE transaction_id LIKE 'T_'"));
        LinkChecker links(db, kStart, kEnd);
        ASSERT_TRUE(links.ok());
        std::vector<std::string> args = fm.Args();
        if (socket) args[1] = db.SocketUrl();
        ToolProcess tool(args, {{"TZ", "UTC"}}, small_pipe ? 4096 : 0);
        std::string moment;
        if (small_pipe) {
          int row = 1 + static_cast<int>(random() % 2400);
          while (!Linkable(row)) ++row;
          moment = "after the line of row " + std::to_string(row);
          ASSERT_TRUE(tool.WaitForOutput("Updated log " + std::to_string(row) + " ")) << Brief(tool.out());
        } else {
          int ms = static_cast<int>(random() % 400);
          moment = "after " + std::to_string(ms) + " ms";
          ASSERT_TRUE(tool.WaitForOutput("Start ")) << Brief(tool.out());
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        SCOPED_TRACE(std::string(strsignal(sig)) + (socket ? " over the socket " : " over TCP ") + moment);
        ASSERT_TRUE(tool.Signal(sig));
        double sent = testing::NowSeconds();
        RunResult r = tool.Finish();
        SCOPED_TRACE("ended " + std::to_string(testing::NowSeconds() - sent) + " s after the signal");
        LinkReport report = links.Check();
        // A run that was through before the signal came ends with 0.
        if (r.status != 0) {
          EXPECT_EQ(r.status, 128 + sig) << Brief(r.out) << r.err;
        }
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(StrangeLines(r.out), kNoViolations);
        EXPECT_EQ(report.violations, kNoViolations);
        OutputClaims claims = testing::ReadClaims(r.out);
        EXPECT_EQ(testing::FalseClaims(claims, report), "") << Brief(r.out);
        // The signal breaks no read or write of the tool's.
        EXPECT_TRUE(claims.failed.empty()) << Brief(r.out);
        // A page interrupted before its every row was looked up has no
        // last-event line: only the last page read may lack it, and has it
        // only with a line for each of its linkable rows.
        int pages = 0, ends = 0;
        for (size_t pos = 0; (pos = r.out.find("Found ", pos)) != std::string::npos; ++pos) ++pages;
        for (size_t pos = 0; (pos = r.out.find("Last event time", pos)) != std::string::npos; ++pos) ++ends;
        EXPECT_TRUE(ends == pages || ends == pages - 1) << Brief(r.out);
        if (pages > 0 && ends == pages) {
          for (const auto& [id, tx] : LinkableRows((pages - 1) * 1000 + 1, std::min(2900, pages * 1000)))
            EXPECT_TRUE(claims.linked.count(id)) << "row " << id << " has no line, yet its page has its last-event line";
        }
      }
    }
  }
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  ExpectASecondRunFinishes(fm, links);
}

const char* const kStoppedLine = "the run was stopped before its update was committed";
// How long the service gives a stopped run before it kills it
// (TimeoutStopSec in contrib/systemd/tavrick-unifier.service).
constexpr double kUnitStopTimeout = 30;

// Another session holds an open row of page 2 FOR UPDATE, the server's
// lock wait timeout as it comes (50 s), and the tool gets SIGTERM while
// that row's update waits, or SIGTERM twice. Once the grace period is over
// (at once after the second), the tool ends its session on the server from
// a new connection and writes a failure line saying it was stopped for
// each row of the page: every line is true, the tool's session is gone
// when it exits, and releasing the row changes nothing in the table.
TEST(FaultMatrixTest, StopSignalsEndALockWaitTrue) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 2500);
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "SIGTERM twice" : "SIGTERM");
    ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL WHERE transaction_id LIKE 'T_'"));
    LinkChecker links(db, kStart, kEnd);
    ASSERT_TRUE(links.ok());
    auto holder = db.Connect(db.AdminUser(), db.AdminPassword());
    ASSERT_TRUE(holder->ok());
    ASSERT_TRUE(holder->Exec("BEGIN"));
    ASSERT_EQ(holder->Query("SELECT * FROM vorn_access_point_log WHERE access_point_log_id = 1501 FOR UPDATE").size(),
              1u);
    std::unique_ptr<ToolProcess> tool = fm.Spawn();
    ASSERT_NE(WaitForLockWait(db), "") << Brief(tool->out());
    ASSERT_TRUE(tool->Signal(SIGTERM));
    double sent = testing::NowSeconds();
    if (twice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(tool->Signal(SIGTERM));
    }
    RunResult r = tool->Finish(60);
    double took = testing::NowSeconds() - sent;
    EXPECT_EQ(r.status, 128 + SIGTERM) << Brief(r.out) << r.err;
    EXPECT_LT(took, twice ? 3.0 : kStopGraceSeconds + 3.0);
    EXPECT_LT(took, kUnitStopTimeout);
    EXPECT_EQ(db.Query("SELECT id FROM information_schema.processlist WHERE user = '" + fm.user() + "'"), Rows{});
    EXPECT_EQ(StrangeLines(r.out), kNoViolations);
    EXPECT_EQ(r.err, "");
    // Page 1 committed before the signal; page 2's transaction, the row's
    // update in it, ended unkept.
    EXPECT_EQ(r.out.substr(0, PassOutput(1000).size()), PassOutput(1000));
    RowLines lines = ReadRowLines(r.out);
    EXPECT_EQ(lines.failed_update, AllFailed(1001, 2000, kStoppedLine));
    LinkReport report = links.Check();
    EXPECT_EQ(report.violations, kNoViolations);
    ExpectEveryRowAccountedFor(lines, report, 2000);
    EXPECT_EQ(testing::FalseClaims(testing::ReadClaims(r.out), report), "");
    // Nothing of the ended session acts once the row is free.
    ASSERT_TRUE(holder->Exec("ROLLBACK"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    LinkReport after = links.Check();
    EXPECT_EQ(after.links, report.links);
    EXPECT_EQ(after.violations, kNoViolations);
  }
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  ExpectASecondRunFinishes(fm, links);
}

// The same wait, the server then frozen (SIGSTOP) before the signal: no
// new connection can be had to end the session, and the wait for one is
// short. The page's transaction had no COMMIT on its way, so nothing of it
// can be kept: its rows fail as stopped, stderr names the session left, and
// once the server is thawed and the row released, the session rolls back.
TEST(FaultMatrixTest, StopSignalsEndAWaitOnAFrozenServerTrue) {
  testing::PrivateServer server;
  ASSERT_TRUE(server.ok());
  TestDb db(server.info());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 20);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  std::ifstream pidfile(server.info().pidfile);
  pid_t server_pid = 0;
  ASSERT_TRUE(pidfile >> server_pid);
  auto holder = db.Connect(db.AdminUser(), db.AdminPassword());
  ASSERT_TRUE(holder->ok());
  ASSERT_TRUE(holder->Exec("BEGIN"));
  ASSERT_EQ(holder->Query("SELECT * FROM vorn_access_point_log WHERE access_point_log_id = 3 FOR UPDATE").size(), 1u);
  std::unique_ptr<ToolProcess> tool = fm.Spawn();
  ASSERT_NE(WaitForLockWait(db), "") << Brief(tool->out());
  ASSERT_EQ(kill(server_pid, SIGSTOP), 0);
  ASSERT_TRUE(tool->Signal(SIGTERM));
  double sent = testing::NowSeconds();
  RunResult r = tool->Finish(60);
  double took = testing::NowSeconds() - sent;
  ASSERT_EQ(kill(server_pid, SIGCONT), 0);
  EXPECT_EQ(r.status, 128 + SIGTERM) << Brief(r.out) << r.err;
  EXPECT_LT(took, kStopLastSeconds);
  EXPECT_EQ(r.out, PassOutput(20, {}, AllFailed(1, 20, kStoppedLine)));
  EXPECT_NE(r.err.find("could not be ended on the server (no new connection: read greeting: i/o timeout)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("in doubt"), std::string::npos) << r.err;
  ASSERT_TRUE(holder->Exec("ROLLBACK"));
  ASSERT_TRUE(WaitUntilGone(db, fm.user()));
  LinkReport report = links.Check();
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.linked, kNone);
  ExpectEveryRowAccountedFor(ReadRowLines(r.out), report);
}

// The update the tool waits on sleeps for a minute in a trigger its
// account did not define: on the server that session runs under the
// trigger's definer, which the tool's account can neither see nor end.
// Once the grace period is over (or at a second signal) the tool says on
// standard error how many of the page's lines are in doubt, writes no
// failure line for them, and ends by the signal, well before the unit's
// stop timeout.
TEST(FaultMatrixTest, StopSignalsSayWhatCannotBeEnded) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  FaultMatrix fm(db);
  LoadFixture(db, 20);
  const std::string in_doubt = "tavrick-unifier: stopped with " + std::to_string(LinkableRows(1, 20).size()) +
                               " \"Updated log\" lines of the page of logs 1 to 20 in doubt: not listed under the "
                               "tool's account: ended, or running as another account, as in a trigger that account "
                               "defined\n";
  for (int signals : {1, 2}) {
    SCOPED_TRACE(std::to_string(signals) + " signals");
    ASSERT_TRUE(db.Exec("DROP TRIGGER IF EXISTS slow_update"));
    ASSERT_TRUE(db.Exec("DROP TABLE IF EXISTS slow_once"));
    SlowUpdateOf(db, 5, 60);
    std::unique_ptr<ToolProcess> tool;
    std::string sleeper = fm.SpawnUntilUpdateSleeps(tool, "Updated log 19 to transaction T2\n");
    ASSERT_NE(sleeper, "");
    double sent = testing::NowSeconds();
    ASSERT_TRUE(tool->Signal(SIGINT));
    if (signals == 2) {
      // Sent together, the lower-numbered would come first.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(tool->Signal(SIGTERM));
    }
    RunResult r = tool->Finish(60);
    double took = testing::NowSeconds() - sent;
    EXPECT_EQ(r.status, 128 + (signals == 1 ? SIGINT : SIGTERM)) << Brief(r.out) << r.err;
    EXPECT_LT(took, signals == 1 ? kStopGraceSeconds + 3.0 : 3.0);
    // The lines stand, each in doubt: the session may still commit them.
    EXPECT_EQ(r.out, PassOutput(20));
    EXPECT_NE(r.err.find(in_doubt), std::string::npos) << r.err;
    // The update sleeps on: its session goes only when told.
    EXPECT_TRUE(db.Exec("KILL " + sleeper));
    EXPECT_TRUE(WaitUntilGone(db, fm.user()));
  }
}

// Server settings that would change how a transaction ends, given as the
// data source's variables: a COMMIT that closes the connection or chains
// another transaction, autocommit off. The pass is the same as without.
TEST(FaultMatrixTest, ServerSettingsDoNotChangeThePass) {
  for (const char* params : {"completion_type=2", "completion_type=1", "autocommit=0"}) {
    SCOPED_TRACE(params);
    TestDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.CreateVornSchema());
    FaultMatrix fm(db);
    LoadFixture(db, 2500);
    LinkChecker links(db, kStart, kEnd);
    ASSERT_TRUE(links.ok());
    RunResult r = fm.Run(params);
    EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
    EXPECT_EQ(r.out, PassOutput(2500));
    EXPECT_EQ(r.err, "");
    LinkReport report = links.Check();
    EXPECT_EQ(report.violations, kNoViolations);
    EXPECT_EQ(report.missed, kNone);
  }
}

// Transaction ids of 2,000 bytes and of 100 KiB, over the socket and over
// TCP: the statements and replies in flight never fill both directions of
// the connection at once, so neither end waits on the other, and every row
// is linked.
TEST(FaultMatrixTest, LongIdsNeverStallTheConnection) {
  for (int size : {2000, 100 * 1024}) {
    for (bool socket : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (socket ? " bytes over the socket" : " bytes over TCP"));
      TestDb db;
      ASSERT_TRUE(db.ok());
      testing::VornSchemaOptions schema;
      schema.log_transaction_id = schema.transaction_id = schema.schedule_transaction_id = "MEDIUMTEXT";
      ASSERT_TRUE(db.CreateVornSchema(schema));
      FaultMatrix fm(db);
      const std::string id = "CONCAT('T', seq, REPEAT('x', " + std::to_string(size) + "))";
      ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction SELECT " + id + ", " + std::to_string(kStart) + ", " +
                          std::to_string(kEnd) + " FROM seq_1_to_400"));
      ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) SELECT " +
                          id + ", 'L', CONCAT('K', seq) FROM seq_1_to_400"));
      ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log SELECT seq, 1, CONCAT('K', seq), 'L', " +
                          std::to_string(kEnd) + " - seq, NULL FROM seq_1_to_400"));
      std::vector<std::string> args = fm.Args("readTimeout=20s");
      if (socket) args[1] = db.SocketUrl("readTimeout=20s");
      RunResult r = testing::RunTool(args, {.env = {{"TZ", "UTC"}}, .timeout_seconds = 120});
      EXPECT_EQ(r.status, 0) << r.err;
      // Counted without a regex, whose matcher recurses per character.
      size_t updated = 0;
      for (size_t pos = 0; (pos = r.out.find("\nUpdated log ", pos)) != std::string::npos; ++pos) ++updated;
      EXPECT_EQ(updated, 400u);
      EXPECT_EQ(db.Query("SELECT COUNT(*) FROM vorn_access_point_log WHERE transaction_id = CONCAT('T', "
                         "access_point_log_id, REPEAT('x', " + std::to_string(size) + "))"),
                (Rows{{"400"}}));
    }
  }
}

}  // namespace
}  // namespace tavrick
