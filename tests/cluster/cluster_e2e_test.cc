// The pass against a three-node Galera cluster (tests/db/cluster.sh): the
// tool on node 1 while another client links rows on node 2, node 1 killed
// or cut off from the others mid-pass, and a node outside the primary
// component. After each run the table is checked row by row (tests/support/
// link_check.h) and every line of the output against it: an "Updated log"
// line stands for a link the run made, unless a later line of its page takes
// it back. These tests share the one cluster and take nodes down, so they
// run one at a time, each starting from a cluster synced with three nodes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

#include "support/claimed_links.h"
#include "support/link_check.h"
#include "support/reply_losing_relay.h"
#include "support/test_cluster.h"
#include "support/test_db.h"
#include "support/test_window.h"
#include "support/tool_process.h"

namespace tavrick {
namespace {

using testing::LinkChecker;
using testing::LinkReport;
using testing::OutputClaims;
using testing::RunResult;
using testing::TestConnection;
using testing::TestDb;
using testing::TestServer;
using testing::ToolProcess;
using testing::kEnd;
using testing::kEndText;
using testing::kStart;
using testing::kStartText;

const std::vector<std::string> kNoViolations;
const std::set<std::string> kNone;
const char* const kPassword = "cluster-pw";
// Two transactions cover every row; a second writer links to T3 and T4,
// which cover the same, so that the table tells whose link a row holds.
constexpr int kSplit = 5000;  // T2/T3 cover the newest kSplit seconds
// What a node outside the primary component answers to every query.
const char* const kNotPrimary = "Error 1047 (08S01): WSREP has not yet prepared node for application use";

// The first and last lines of a long output, for failure messages.
std::string Brief(const std::string& text) {
  if (std::count(text.begin(), text.end(), '\n') <= 30) return text;
  size_t head = 0, tail = text.size() - 1;
  for (int i = 0; i < 15; ++i) head = text.find('\n', head) + 1;
  for (int i = 0; i < 15; ++i) tail = text.rfind('\n', tail - 1);
  return text.substr(0, head) + "...\n" + text.substr(tail + 1);
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = testing::TestClusterFromEnvironment();
    ASSERT_TRUE(cluster_);
    ASSERT_TRUE(cluster_->WaitHealthy());
  }

  // Brings back what a test took down, also when it stopped half-way, so
  // that the next test finds three synced nodes and the database can be
  // dropped.
  void TearDown() override {
    if (!cluster_) return;
    if (row_limit_) {
      TestConnection conn(node(1), Admin(1));
      EXPECT_TRUE(conn.ok() && conn.Exec("SET GLOBAL wsrep_max_ws_rows = 0"));
    }
    for (int n : isolated_) {
      TestConnection conn(cluster_->node(n), Admin(n));
      EXPECT_TRUE(conn.ok() && conn.Exec("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'"));
    }
    for (int n : killed_) {
      EXPECT_TRUE(cluster_->Restart(n));
    }
    if (!isolated_.empty() || !killed_.empty()) {
      EXPECT_TRUE(cluster_->WaitHealthy());
    }
  }

  const TestServer& node(int n) const { return cluster_->node(n); }

  testing::Login Admin(int n) const { return {node(n).admin_user, node(n).admin_password, "", false, ""}; }

  // A database on node `n` with `rows` open log rows, ids 1..rows, one a
  // second from the window's end down (so page order is id order), and
  // the tool's account.
  TestDb& MakeDb(int n, int rows) {
    db_ = std::make_unique<TestDb>(node(n));
    TestDb& db = *db_;
    if (!db.ok() || !db.CreateVornSchema()) return db;
    user_ = db.UniqueUserName("cluster");
    EXPECT_TRUE(db.CreateLeastPrivilegeUser(user_, kPassword));
    const std::string split = std::to_string(kEnd - kSplit);
    const std::string after = std::to_string(kEnd - kSplit + 1);
    EXPECT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T1', " + std::to_string(kStart) + ", " + split +
                        "), ('T2', " + after + ", " + std::to_string(kEnd) + "), ('T3', " + after + ", " +
                        std::to_string(kEnd) + "), ('T4', " + std::to_string(kStart) + ", " + split + ")"));
    EXPECT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES "
                        "('T1','L','U'), ('T2','L','U'), ('T3','L','U'), ('T4','L','U')"));
    for (int from = 1; from <= rows; from += 5000) {
      std::string sql = "INSERT INTO vorn_access_point_log VALUES ";
      for (int id = from; id < from + 5000 && id <= rows; ++id)
        sql += (id == from ? "(" : ",(") + std::to_string(id) + ",1,'U','L'," + std::to_string(kEnd - id) + ",NULL)";
      EXPECT_TRUE(db.Exec(sql));
    }
    return db;
  }

  std::vector<std::string> Args(int n) const {
    return {"-vorn-db-url", "(127.0.0.1:" + std::to_string(node(n).port) + ")/" + db_->name(),
            "-vorn-db-username", user_, "-vorn-db-password", kPassword, "-start", kStartText, "-end", kEndText};
  }
  RunResult Run(int n, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = Args(n);
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::RunTool(args, {.env = {{"TZ", "UTC"}}, .timeout_seconds = 300});
  }
  // With a 4 KiB output pipe, so the tool cannot run ahead of the test.
  std::unique_ptr<ToolProcess> Spawn(int n, int out_pipe_bytes = 0) {
    return std::make_unique<ToolProcess>(Args(n), std::map<std::string, std::optional<std::string>>{{"TZ", "UTC"}},
                                         out_pipe_bytes);
  }

  // Waits until every node has applied what was written anywhere so far
  // (the data, the checker's trigger): a node that lags would otherwise
  // show the tool fewer rows, or abort its page when the trigger arrives.
  void SyncAllNodes() {
    for (int n = 1; n <= testing::TestCluster::kNodes; ++n) {
      TestConnection conn(node(n), {node(n).admin_user, node(n).admin_password, db_->name(), false, ""});
      EXPECT_TRUE(conn.ok() && conn.Exec("SET SESSION wsrep_sync_wait = 1") &&
                  !conn.Query("SELECT COUNT(*) FROM link_check_updates").empty())
          << "node " << n << ": " << conn.connect_error();
    }
  }

  // The table as the primary component has it: reads on the checking
  // connection first wait for every write committed anywhere before them.
  LinkReport CheckTable(LinkChecker& links) {
    EXPECT_TRUE(db_->Exec("SET SESSION wsrep_sync_wait = 1"));
    return links.Check();
  }

  // The run's lines hold against the table.
  void ExpectLinesTrue(const RunResult& r, const LinkReport& report) {
    EXPECT_EQ(testing::FalseClaims(testing::ReadClaims(r.out), report), "") << Brief(r.out);
  }

  // A run against node `n` after a fault finishes the table.
  void ExpectRerunCompletes(int n, LinkChecker& links) {
    RunResult again = Run(n);
    EXPECT_EQ(again.status, 0) << Brief(again.out) << again.err;
    LinkReport report = CheckTable(links);
    EXPECT_EQ(report.violations, kNoViolations);
    EXPECT_EQ(report.missed, kNone);
    ExpectLinesTrue(again, report);
  }

  // MakeDb(n, rows) with its checker (links_), every node synced to it;
  // null after reporting why not.
  LinkChecker* CheckedDb(int n, int rows) {
    MakeDb(n, rows);
    if (::testing::Test::HasFailure()) return nullptr;
    links_ = std::make_unique<LinkChecker>(*db_, kStart, kEnd);
    if (!links_->ok()) return nullptr;
    SyncAllNodes();
    return links_.get();
  }

  // A database of 6000 rows on node 2, and the tool on node 1 held on its
  // 4 KiB output pipe in the middle of page 3, when page 2 is committed;
  // null after reporting why it never got there.
  std::unique_ptr<ToolProcess> SpawnMidPass() {
    if (!CheckedDb(2, 6000)) return nullptr;
    auto tool = Spawn(1, 4096);
    if (tool->WaitForOutput("Updated log 2500 ")) return tool;
    ADD_FAILURE() << "no line for row 2500:\n" << Brief(tool->out()) << tool->err();
    return nullptr;
  }

  // After a fault on node 1: the table as node 2 has it holds pages 1 and
  // 2 and every line of run `r`, and a run against node 2 finishes it.
  void ExpectTrueAndFinishedOnNode2(const RunResult& r) {
    LinkReport report = CheckTable(*links_);
    EXPECT_EQ(report.violations, kNoViolations);
    std::vector<std::string> lost;  // of pages 1 and 2, committed before the fault
    for (int id = 1; id <= 2000; ++id)
      if (!report.linked.count(std::to_string(id))) lost.push_back(std::to_string(id));
    EXPECT_EQ(lost, std::vector<std::string>{});
    ExpectLinesTrue(r, report);
    ExpectRerunCompletes(2, *links_);
  }

  std::optional<testing::TestCluster> cluster_;
  std::vector<int> isolated_, killed_;
  bool row_limit_ = false;  // node 1's write-set row limit was set
  std::unique_ptr<TestDb> db_;  // dropped after TearDown has repaired the cluster
  std::unique_ptr<LinkChecker> links_;
  std::string user_;
};

// The tool on node 1 while a client links random open rows on node 2 at
// some 400 a second, to T3/T4 with a guarded update of its own. Their
// transactions conflict at certification; every row ends linked exactly
// once, by one of the two, and the tool's lines name exactly its own links.
TEST_F(ClusterTest, AnotherWriterOnAnotherNode) {
  constexpr int kRows = 20000;
  ASSERT_TRUE(CheckedDb(1, kRows));
  TestDb& db = *db_;
  LinkChecker& links = *links_;
  TestConnection node1(node(1), Admin(1));
  TestConnection writer(node(2), {node(2).admin_user, node(2).admin_password, db.name(), false, ""});
  ASSERT_TRUE(node1.ok() && writer.ok());
  auto before = testing::GlobalStatus(node1, "wsrep_local_%");

  auto tool = Spawn(1);
  std::atomic<bool> done = false;
  std::set<std::string> theirs;
  int attempts = 0, conflicts = 0;
  double writer_seconds = 0;
  std::string writer_error;
  std::thread other([&] {
    std::mt19937 random(18);
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (; attempts < 40000 && !done && std::chrono::steady_clock::now() - start < std::chrono::seconds(120);
         ++attempts) {
      std::string id = std::to_string(1 + random() % kRows), error;
      unsigned code = writer.TryExec("UPDATE vorn_access_point_log SET transaction_id = IF(key_log_time > " +
                                     std::to_string(kEnd - kSplit) + ", 'T3', 'T4') WHERE access_point_log_id = " +
                                     id + " AND transaction_id IS NULL", &error);
      if (code == 1213) {
        ++conflicts;  // lost to the tool at certification: not linked
      } else if (code != 0) {
        writer_error = std::to_string(code) + " " + error;
        break;
      } else if (mysql_affected_rows(writer.raw()) == 1) {
        theirs.insert(id);
      }
      next += std::chrono::microseconds(2500);
      std::this_thread::sleep_until(next);
    }
    writer_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  RunResult r = tool->Finish(300);
  done = true;
  other.join();
  auto after = testing::GlobalStatus(node1, "wsrep_local_%");
  auto delta = [&](const std::string& name) {
    return std::stoll(after[name].empty() ? "0" : after[name]) - std::stoll(before[name].empty() ? "0" : before[name]);
  };
  EXPECT_EQ(writer_error, "");
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;

  LinkReport report = CheckTable(links);
  EXPECT_EQ(report.violations, kNoViolations);  // among them: no row updated twice
  OutputClaims claims = testing::ReadClaims(r.out);
  size_t both = 0;
  std::set<std::string> all = theirs;
  for (const auto& [id, tx] : claims.linked) {
    both += theirs.count(id);
    all.insert(id);
  }
  std::cout << "writer on node 2: the tool claimed " << claims.linked.size() << " links, "
            << claims.changed.size() << " changed meanwhile, " << claims.failed.size() << " failure lines; "
            << "the writer tried " << attempts << " rows in " << writer_seconds << " s, linked " << theirs.size()
            << " and lost " << conflicts << " at certification; "
            << "node 1: wsrep_local_cert_failures +" << delta("wsrep_local_cert_failures")
            << ", wsrep_local_bf_aborts +" << delta("wsrep_local_bf_aborts") << ", wsrep_local_replays +"
            << delta("wsrep_local_replays") << "; table: " << report.linked.size() << " linked, "
            << report.missed.size() << " open\n";
  ::testing::Test::RecordProperty("cert_failures", std::to_string(delta("wsrep_local_cert_failures")));
  ::testing::Test::RecordProperty("bf_aborts", std::to_string(delta("wsrep_local_bf_aborts")));
  EXPECT_GT(theirs.size(), 0u) << "the writer linked nothing: no conflict was possible";
  ExpectLinesTrue(r, report);
  // The run read every page, so a row it left open must have a line.
  EXPECT_TRUE(r.out.ends_with("\nFound 0 events\n")) << Brief(r.out);
  EXPECT_EQ(testing::SilentlyMissed(claims, report), "") << Brief(r.out);
  EXPECT_EQ(both, 0u) << "rows claimed by the tool that the writer linked";
  EXPECT_EQ(all, report.linked) << "the tool's and the writer's links together are not the table's";

  ExpectRerunCompletes(1, links);
}

// Node 1 takes at most 200 rows a write-set (the checker's trigger adds one
// row of its own per update): each page's transaction is refused for its
// size and goes again at once in halves, down to a size that passes; the
// later pages start at that size. Every row is linked, every line true, and
// stderr says once which limit was met.
TEST_F(ClusterTest, TransactionsRefusedForTheirSizeShrink) {
  constexpr int kRows = 2500;
  ASSERT_TRUE(CheckedDb(1, kRows));
  LinkChecker& links = *links_;
  TestConnection node1(node(1), Admin(1));
  row_limit_ = true;
  ASSERT_TRUE(node1.ok() && node1.Exec("SET GLOBAL wsrep_max_ws_rows = 200"));
  auto before = testing::GlobalStatus(node1, "Com_commit");

  RunResult r = Run(1);
  auto after = testing::GlobalStatus(node1, "Com_commit");
  EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
  LinkReport report = CheckTable(links);
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, kNone);
  ExpectLinesTrue(r, report);
  OutputClaims claims = testing::ReadClaims(r.out);
  EXPECT_EQ(claims.linked.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(claims.changed.size() + claims.failed.size(), 0u) << Brief(r.out);
  std::smatch m;
  const std::regex line(
      "tavrick-unifier: the server refused a page's transaction for its size \\(Error 1180 \\(HY000\\): "
      "wsrep_max_ws_rows exceeded\\); pages went in transactions of at most (\\d+) rows\n");
  ASSERT_TRUE(std::regex_search(r.err, m, line)) << r.err;
  EXPECT_EQ(r.err.find("for its size", m.position(0) + m.length(0)), std::string::npos) << "said more than once";
  const int rows = std::stoi(m[1]);
  EXPECT_LE(2 * rows, 200);
  EXPECT_GT(4 * rows, 200) << "halved further than needed";
  // Halves from the first page only: the pages after start small. Every
  // transaction the tool commits here is one of a page's parts.
  const long long commits = std::stoll(after["Com_commit"]) - std::stoll(before["Com_commit"]);
  EXPECT_LE(commits, kRows / rows + 3 + 4) << r.err;
}

// Node 1 SIGKILLed mid-pass: the run fails cleanly, whatever it said it
// linked is linked (checked on node 2), and a run against node 2 finishes
// the table.
// Behind a roundrobin balancer the pass's second connection, for its
// reads, reaches node 2 while the first is on node 1: a node that may not
// have applied yet what node 1 committed. It is not used; the reads go on
// node 1 with the pass's updates, and the lines and the table are those of
// a pass on node 1 alone.
TEST_F(ClusterTest, ASecondConnectionOnAnotherNodeIsNotUsed) {
  TestDb& db = MakeDb(1, 3000);
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  testing::ReplyLosingRelay balancer({node(1).port, node(2).port}, std::vector<std::string>{});
  ASSERT_TRUE(balancer.Start());
  std::vector<std::string> args = Args(1);
  args[1] = "(127.0.0.1:" + std::to_string(balancer.port()) + ")/" + db.name();
  RunResult r = testing::RunTool(args, {.env = {{"TZ", "UTC"}}, .timeout_seconds = 120});
  EXPECT_EQ(r.status, 0) << Brief(r.out) << r.err;
  EXPECT_NE(r.err.find("tavrick-unifier: no second connection for the reads (it reached another server than the "
                       "first connection); the pass goes on with one connection\n"),
            std::string::npos)
      << r.err;
  LinkReport report = CheckTable(links);
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.missed, kNone);
  ExpectLinesTrue(r, report);
  ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL"));
  SyncAllNodes();
  RunResult alone = Run(1);
  EXPECT_EQ(alone.out, r.out);
  EXPECT_EQ(alone.err.find("no second connection"), std::string::npos) << alone.err;
}

TEST_F(ClusterTest, NodeKilledMidPass) {
  auto tool = SpawnMidPass();
  ASSERT_TRUE(tool);
  killed_.push_back(1);
  ASSERT_TRUE(cluster_->Kill9(1));
  RunResult r = tool->Finish(300);
  EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
  EXPECT_NE(r.out.find("\nFailed query events connect tcp 127.0.0.1:" + std::to_string(node(1).port) +
                       ": Connection refused\n"),
            std::string::npos)
      << Brief(r.out);
  ExpectTrueAndFinishedOnNode2(r);
}

// Node 1 cut off from the others mid-pass (gmcast.isolate): the run's
// lines hold against the primary component's table, and a run against
// node 2 finishes it.
TEST_F(ClusterTest, NodeCutOffMidPass) {
  auto tool = SpawnMidPass();
  ASSERT_TRUE(tool);
  TestConnection node1(node(1), Admin(1));
  ASSERT_TRUE(node1.ok());
  isolated_.push_back(1);
  ASSERT_TRUE(node1.Exec("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'"));
  ASSERT_TRUE(cluster_->WaitOutOfPrimary(1));
  RunResult r = tool->Finish(300);
  EXPECT_EQ(r.status, 1) << Brief(r.out) << r.err;
  EXPECT_NE(r.out.find("\nFailed query events " + std::string(kNotPrimary) + "\n"), std::string::npos)
      << Brief(r.out);
  ExpectTrueAndFinishedOnNode2(r);
}

// A node outside the primary component refuses every query with 1047: a
// pass fails on its page query, and -check, which has the node prepare
// the pass's statements, fails there too, naming the refusal.
TEST_F(ClusterTest, NodeOutsideThePrimaryComponent) {
  TestDb& db = MakeDb(3, 10);
  ASSERT_FALSE(::testing::Test::HasFailure());
  LinkChecker links(db, kStart, kEnd);
  ASSERT_TRUE(links.ok());
  isolated_.push_back(3);
  ASSERT_TRUE(db.Exec("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'"));
  ASSERT_TRUE(cluster_->WaitOutOfPrimary(3));

  const std::string refused = kNotPrimary;
  RunResult r = Run(3);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "Find events older than 1680h0m0s\nStart 1685577600 end 1685663999\nFailed query events " +
                       refused + "\nFailed to retrieve events " + refused + "Found 0 events\n");
  RunResult check = Run(3, {"-check"});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_EQ(check.out, "Find events older than 1680h0m0s\n");
  EXPECT_EQ(check.err, "tavrick-unifier: cannot check table vorn_access_point_log: " + refused + "\n");

  // Back in the cluster, the node holds the table untouched.
  isolated_.clear();
  ASSERT_TRUE(db.Exec("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'"));
  ASSERT_TRUE(cluster_->WaitHealthy());
  LinkReport report = CheckTable(links);
  EXPECT_EQ(report.violations, kNoViolations);
  EXPECT_EQ(report.linked, kNone);
}

// The tool behind a roundrobin balancer over the three nodes. Page 1's
// COMMIT is carried out on node 1 and its reply lost (the balancer drops it
// and closes both ends), right after a large write-set committed there
// that the other nodes take a second or two to apply; the tool's next
// connection reaches node 2, where the page's rows are still open. With
// nobody else writing, every row the run did not fail holds its own link,
// and no line may say otherwise: no "changed meanwhile", and no failure
// line for a linked row unless it says the outcome is unknown. Before, the
// next attempt's updates, answered on node 2 inside a transaction that then
// lost to node 1's write-set, were taken as proof that the lost COMMIT never
// happened: 40 untrue lines ("changed meanwhile", or the conflict's
// failure). With wsrep_sync_wait=1 node 2 waits until it has applied
// everything before it answers, and the rows read back as linked.
TEST_F(ClusterTest, ACommitLostOnOneNodeIsSettledOnlyWhereItIsSeen) {
  for (bool sync_wait : {false, true}) {
    SCOPED_TRACE(sync_wait ? "wsrep_sync_wait=1 in the data source" : "no wsrep_sync_wait");
    const bool failed_before = ::testing::Test::HasFailure();
    TestDb& db = MakeDb(1, 40);
    ASSERT_EQ(::testing::Test::HasFailure(), failed_before);
    ASSERT_TRUE(db.Exec("CREATE TABLE filler (id INT PRIMARY KEY, n INT) ENGINE=InnoDB"));
    ASSERT_TRUE(db.Exec("INSERT INTO filler SELECT seq, 0 FROM seq_1_to_500000"));
    LinkChecker links(db, kStart, kEnd);
    ASSERT_TRUE(links.ok());
    SyncAllNodes();
    TestConnection writer(node(1), {node(1).admin_user, node(1).admin_password, db.name(), false, ""});
    ASSERT_TRUE(writer.ok()) << writer.connect_error();

    testing::ReplyLosingRelay balancer({node(1).port, node(2).port, node(3).port},
                                       {"COMMIT AND NO CHAIN NO RELEASE"});
    balancer.BeforeTheStatement([&] { EXPECT_TRUE(writer.Exec("UPDATE filler SET n = n + 1")); });
    ASSERT_TRUE(balancer.Start());
    std::vector<std::string> args = Args(1);
    args[1] = "(127.0.0.1:" + std::to_string(balancer.port()) + ")/" + db.name() +
              (sync_wait ? "?wsrep_sync_wait=1" : "");
    RunResult r = testing::RunTool(args, {.env = {{"TZ", "UTC"}}, .timeout_seconds = 120});
    EXPECT_TRUE(balancer.cut());

    LinkReport report = CheckTable(links);
    EXPECT_EQ(report.violations, kNoViolations);
    ExpectLinesTrue(r, report);
    OutputClaims claims = testing::ReadClaims(r.out);
    std::vector<std::string> untrue;
    size_t unknown = 0;
    for (const std::string& id : claims.changed)
      if (report.linked.count(id)) untrue.push_back("changed meanwhile, linked: " + id);
    for (const auto& [id, why] : claims.failed) {
      if (why.starts_with("outcome unknown: ")) ++unknown;
      else if (report.linked.count(id)) untrue.push_back("failed, linked: " + id + ": " + why);
    }
    EXPECT_EQ(untrue, std::vector<std::string>{}) << Brief(r.out) << r.err;
    std::cout << (sync_wait ? "with" : "without") << " wsrep_sync_wait: status " << r.status << ", "
              << claims.linked.size() << " links claimed, " << unknown << " outcome unknown, "
              << report.linked.size() << " rows linked\n";
    // The run that finishes the table, on node 2, leaves no row open.
    ExpectRerunCompletes(2, links);
  }
}

}  // namespace
}  // namespace tavrick
