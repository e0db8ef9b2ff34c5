// Triggers with side effects the tool cannot undo: an AFTER UPDATE trigger
// on the (InnoDB) log writes an audit table in MyISAM, which no rollback
// restores, stamped with the time its statement began (one time for all
// the rows of one statement). Each link the pass makes runs it once while
// another session links rows of the pages read ahead: a page's one
// statement skips those rows rather than failing. A BEFORE UPDATE trigger
// refusing a row fails the statement part-way, and the rows it wrote before
// that row ran the trigger for nothing (out of the tool's reach,
// doc/fault-matrix.md); the pages after go one update a row.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "support/test_db.h"
#include "support/test_window.h"
#include "support/tool_process.h"

namespace tavrick {
namespace {

using testing::RunResult;
using testing::TestDb;
using testing::ToolProcess;

class TriggerSideEffectsE2eTest : public ::testing::Test {
 protected:
  // Three pages, newest first: ids 1-1000, 1001-2000, 2001-2500, each
  // page's statement in id order. The first update of `slow` sleeps 2 s (a
  // flag in Aria, which no rollback restores); the rows `refused` are
  // refused.
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    ASSERT_TRUE(db_.CreateVornSchema());
    ASSERT_TRUE(db_.CreateLeastPrivilegeUser(user_, "audit-pw"));
    ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000)"));
    ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) "
                         "VALUES ('T','L','U')"));
    std::string rows;
    for (int id = 1; id <= 2500; ++id)
      rows += (rows.empty() ? "" : ",") + ("(" + std::to_string(id) + ",1,'U','L'," +
                                           std::to_string(testing::kEnd - id) + ",NULL)");
    ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log VALUES " + rows));
    ASSERT_TRUE(db_.Exec("CREATE TABLE audit (id BIGINT, transaction_id VARCHAR(64), at DATETIME(6)) ENGINE=MyISAM"));
    ASSERT_TRUE(db_.Exec("CREATE TRIGGER audit_link AFTER UPDATE ON vorn_access_point_log FOR EACH ROW "
                         "INSERT INTO audit VALUES (NEW.access_point_log_id, NEW.transaction_id, NOW(6))"));
    ASSERT_TRUE(db_.Exec("CREATE TABLE slow_once (id INT) ENGINE=Aria"));
    ASSERT_TRUE(db_.Exec("CREATE TABLE refused (id INT) ENGINE=Aria"));
    ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse_or_wait BEFORE UPDATE ON vorn_access_point_log FOR EACH ROW BEGIN "
                         "IF NEW.access_point_log_id IN (SELECT id FROM refused) THEN "
                         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'frozen'; END IF; "
                         "IF NEW.access_point_log_id IN (SELECT id FROM slow_once) THEN "
                         "DELETE FROM slow_once; DO SLEEP(2); END IF; END"));
    // The server checks the tables a trigger uses against the invoker of a
    // statement that updates through a join (the page's one statement),
    // not only against the trigger's definer: without these grants it
    // refuses every page's statement (1142), and each page goes one update
    // a row.
    for (const char* table : {"audit", "slow_once", "refused"})
      ASSERT_TRUE(db_.Exec(std::string("GRANT SELECT ON ") + table + " TO '" + user_ + "'@'127.0.0.1'"));
  }

  // Runs the pass; once the slow update sleeps (pages 2 and 3 read by
  // then), the other session links `meanwhile`.
  RunResult RunLinking(const std::string& meanwhile) {
    ToolProcess tool({"-vorn-db-url", db_.TcpUrl(), "-vorn-db-username", user_, "-vorn-db-password", "audit-pw",
                      "-start", testing::kStartText, "-end", testing::kEndText},
                     {{"TZ", "UTC"}});
    EXPECT_TRUE(tool.started());
    bool slept = false;
    for (int i = 0; i < 3000 && !slept; ++i) {
      slept = !db_.Query("SELECT id FROM information_schema.processlist WHERE db = '" + db_.name() +
                         "' AND state = 'User sleep'")
                   .empty();
      if (!slept) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(slept) << "the slow update never slept";
    EXPECT_TRUE(db_.Exec("UPDATE vorn_access_point_log SET transaction_id = 'OTHER' WHERE access_point_log_id IN (" +
                         meanwhile + ")"));
    return tool.Finish();
  }

  // For each row: its link and how many audit entries it has ("T x1").
  std::map<int, std::string> Entries() {
    std::map<int, std::string> entries;
    for (const auto& row : db_.Query("SELECT l.access_point_log_id, l.transaction_id, COUNT(a.id) FROM "
                                     "vorn_access_point_log l LEFT JOIN audit a ON a.id = l.access_point_log_id "
                                     "GROUP BY l.access_point_log_id, l.transaction_id"))
      entries[std::stoi(*row[0])] = row[1].value_or("NULL") + " x" + *row[2];
    return entries;
  }

  // Rows whose entries are not `want(id)`, with what they have.
  template <typename Want>
  std::string Unlike(const Want& want) {
    std::string wrong;
    for (const auto& [id, got] : Entries())
      if (got != want(id)) wrong += std::to_string(id) + ": " + got + " (want " + want(id) + ")\n";
    return wrong.substr(0, 2000);
  }

  // How many statements wrote the audit entries of the rows [from, to].
  size_t Statements(int from, int to) {
    return db_.Query("SELECT DISTINCT at FROM audit WHERE transaction_id = 'T' AND id BETWEEN " +
                     std::to_string(from) + " AND " + std::to_string(to))
        .size();
  }

  TestDb db_;
  const std::string user_ = db_.UniqueUserName("audit");
};

// Rows 1200 and 2100 linked meanwhile: pages 2 and 3 are each linked by one
// statement that skips them, and every row has one entry for its link.
TEST_F(TriggerSideEffectsE2eTest, RowsLinkedMeanwhileAreSkippedByThePagesStatement) {
  ASSERT_TRUE(db_.Exec("INSERT INTO slow_once VALUES (500)"));
  RunResult r = RunLinking("1200, 2100");
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* line : {"Log 1200 changed meanwhile, left as it is\n", "Log 2100 changed meanwhile, left as it is\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_EQ(Unlike([](int id) { return std::string(id == 1200 || id == 2100 ? "OTHER x1" : "T x1"); }), "");
  EXPECT_EQ(Statements(1001, 2000), 1u);
  EXPECT_EQ(Statements(2001, 2500), 1u);
}

// Row 300 refused part-way through page 1's statement: rows 1-299 ran the
// trigger for that statement too. Pages 2 and 3 then go one update a row:
// row 1500 refused and rows 2100 and 2400 linked meanwhile cost nothing
// more. (One statement for page 2 would run rows 1001-1499's trigger twice.)
TEST_F(TriggerSideEffectsE2eTest, AfterARefusalPartWayThePagesGoOneUpdateARow) {
  ASSERT_TRUE(db_.Exec("INSERT INTO refused VALUES (300), (1500), (2250)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO slow_once VALUES (500)"));
  RunResult r = RunLinking("2100, 2400");
  EXPECT_EQ(r.status, 1) << r.err;  // the refused rows
  for (const char* line : {"Failed to update log 300: Error 1644 (45000): frozen\n",
                           "Failed to update log 1500: Error 1644 (45000): frozen\n",
                           "Failed to update log 2250: Error 1644 (45000): frozen\n",
                           "Log 2100 changed meanwhile, left as it is\n", "Log 2400 changed meanwhile, left as it is\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_EQ(Unlike([](int id) {
              return std::string(id == 300 || id == 1500 || id == 2250 ? "NULL x0"
                                 : id == 2100 || id == 2400             ? "OTHER x1"
                                 : id < 300                             ? "T x2"
                                                                        : "T x1");
            }),
            "");
  EXPECT_GT(Statements(1001, 2000), 1u);
}

}  // namespace
}  // namespace tavrick
