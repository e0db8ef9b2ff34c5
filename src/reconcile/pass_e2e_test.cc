// The whole pass through the built binary, against the real test server,
// logged in as the least-privilege account that operators are told to use.
#include <gtest/gtest.h>

#include <set>

#include "support/run_binary.h"
#include "support/test_db.h"
#include "support/test_window.h"

namespace tavrick {
namespace {

using testing::RunResult;
using testing::RunTool;
using testing::TestDb;

using testing::kEnd;
using testing::kEndText;
using testing::kStart;
using testing::kStartText;

class PassE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    ASSERT_TRUE(db_.CreateVornSchema(schema_));
    user_ = db_.UniqueUserName("pass");
    ASSERT_TRUE(db_.CreateLeastPrivilegeUser(user_, "pass-pw"));
  }

  RunResult Run(const std::string& url_params = "") {
    return RunTool({"-vorn-db-url", db_.TcpUrl(url_params), "-vorn-db-username", user_,
                    "-vorn-db-password", "pass-pw", "-start", kStartText, "-end", kEndText},
                   {.env = {{"TZ", "UTC"}}});
  }

  // Inserts `n` open rows for keyholder U/lock L at times from `time` down,
  // `per_second` rows sharing each second, ids from `first_id` up.
  void InsertOpenRows(int n, int64_t first_id, int64_t time, int per_second) {
    std::string sql;
    for (int i = 0; i < n; ++i) {
      sql += sql.empty() ? "INSERT INTO vorn_access_point_log VALUES " : ",";
      sql += "(" + std::to_string(first_id + i) + ",1,'U','L'," + std::to_string(time - i / per_second) + ",NULL)";
    }
    ASSERT_TRUE(db_.Exec(sql));
  }

  // access_point_log_id -> transaction_id ("NULL" when absent), in id order.
  std::string Links() {
    std::string out;
    for (const auto& row : db_.Query("SELECT access_point_log_id, transaction_id FROM vorn_access_point_log ORDER BY access_point_log_id"))
      out += *row[0] + "=" + row[1].value_or("NULL") + " ";
    return out;
  }

  testing::VornSchemaOptions schema_;
  TestDb db_;
  std::string user_;
};

TEST_F(PassE2eTest, LinksOnlyOpenRowsInTheWindow) {
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T1', 1685577600, 1685600000), ('T2', 1685600001, 1685663999), ('TX', 0, 1)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES "
                       "('T1','L1','U1'), ('T2','L1','U1'), ('T1','','')"));
  ASSERT_TRUE(db_.Exec(
      "INSERT INTO vorn_access_point_log VALUES "
      "(1, 1, 'U1', 'L1', 1685577600, NULL),"   // at the window's start and T1's start
      "(2, 1, 'U1', 'L1', 1685600000, NULL),"   // T1's end
      "(3, 1, 'U1', 'L1', 1685600001, NULL),"   // T2's start
      "(4, 1, 'U1', 'L1', 1685663999, 'OLD')," // already linked: kept
      "(5, 1, NULL, 'L1', 1685600000, NULL),"   // no keyholder
      "(6, 1, 'U1', NULL, 1685600000, NULL),"   // no lock
      "(7, 24, 'U1', 'L1', 1685600000, NULL),"  // notification 24: never returned
      "(8, NULL, 'U1', 'L1', 1685600000, NULL),"// NULL notification: never returned
      "(9, 1, 'U1', 'L1', 1685577599, NULL),"   // before the window
      "(10, 1, 'U1', 'L1', 1685664000, NULL),"  // after the window
      "(11, 1, 'U2', 'L1', 1685600000, NULL),"  // no transaction for this keyholder
      "(12, 1, '', '', 1685590000, NULL)"));    // empty ids are present ids
  RunResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Find events older than 1680h0m0s\n"
            "Start 1685577600 end 1685663999\n"
            "Found 8 events\n"
            "Updated log 3 to transaction T2\n"
            "Updated log 2 to transaction T1\n"
            "Updated log 12 to transaction T1\n"
            "Updated log 1 to transaction T1\n"
            "Last event time was 2023-06-01 00:00:00 +0000 UTC\n");
  EXPECT_EQ(Links(), "1=T1 2=T1 3=T2 4=OLD 5=NULL 6=NULL 7=NULL 8=NULL 9=NULL 10=NULL 11=NULL 12=T1 ");

  // A second run finds nothing left to link.
  r = Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Updated log"), std::string::npos) << r.out;
}

TEST_F(PassE2eTest, EmptyWindow) {
  RunResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Find events older than 1680h0m0s\nStart 1685577600 end 1685663999\nFound 0 events\n");
}

TEST_F(PassE2eTest, PagesOfAThousandThenAShortOrEmptyPage) {
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES ('T','L','U')"));
  InsertOpenRows(1000, 1, kEnd, 3);
  RunResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Found 1000 events\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 15), "Found 0 events\n");

  InsertOpenRows(1500, 1001, kEnd - 400, 3);
  r = Run();
  std::string counts;
  for (size_t p = 0; (p = r.out.find("Found ", p)) != std::string::npos; p += 6)
    counts += r.out.substr(p + 6, r.out.find(' ', p + 6) - p - 6) + ",";
  EXPECT_EQ(counts, "1000,1000,500,");
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM vorn_access_point_log WHERE transaction_id = 'T'")[0][0], "2500");
}

TEST_F(PassE2eTest, RowsSharingOneSecondAcrossPagesAreEachVisitedOnce) {
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES ('T','L','U')"));
  InsertOpenRows(2600, 1, kEnd - 10, 2600);  // all in one second
  RunResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  std::multiset<std::string> seen;
  for (size_t p = 0; (p = r.out.find("Updated log ", p)) != std::string::npos; p += 12)
    seen.insert(r.out.substr(p + 12, r.out.find(' ', p + 12) - p - 12));
  EXPECT_EQ(seen.size(), 2600u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 2600u);
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM vorn_access_point_log WHERE transaction_id IS NULL")[0][0], "0");
}

TEST_F(PassE2eTest, RefusedUpdateAndFailingLookupAreReportedAndThePassGoesOn) {
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES ('T','L','U')"));
  InsertOpenRows(3, 1, kEnd, 1);
  ASSERT_TRUE(db_.Exec("CREATE TRIGGER refuse BEFORE UPDATE ON vorn_access_point_log FOR EACH ROW "
                       "IF NEW.access_point_log_id = 2 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'row 2 is frozen'; END IF"));
  RunResult r = Run();
  EXPECT_EQ(r.status, 1);
  // Updates are answered after the page's later lookups: the failure comes
  // after its row's line, before the page's last line.
  EXPECT_NE(r.out.find("Updated log 1 to transaction T\n"
                       "Updated log 2 to transaction T\n"
                       "Updated log 3 to transaction T\n"
                       "Failed to update log 2: Error 1644 (45000): row 2 is frozen\n"
                       "Last event time was "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Links(), "1=T 2=NULL 3=T ");

  // Without the right to read the schedule, every lookup fails: each is
  // reported and the run ends as a failure.
  ASSERT_TRUE(db_.Exec("REVOKE SELECT ON " + db_.name() + ".vorn_transaction_schedule FROM '" + user_ + "'@'127.0.0.1'"));
  r = Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Failed to look up transaction for log 2: Error 1142 (42000): SELECT command denied"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Last event time was"), std::string::npos);
}

TEST_F(PassE2eTest, LastEventTimeIsWrittenInTheLocalZone) {
  // Two pages, on either side of Berlin's change back from summer time.
  InsertOpenRows(1000, 2, 1698541200 + 999, 1);
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log VALUES (1, 1, 'U', 'L', 1698541199, NULL)"));
  struct Case {
    const char* tz;
    const char* first;
    const char* second;
  } cases[] = {
      {"UTC", "2023-10-29 01:00:00 +0000 UTC", "2023-10-29 00:59:59 +0000 UTC"},
      {"Europe/Berlin", "2023-10-29 02:00:00 +0100 CET", "2023-10-29 02:59:59 +0200 CEST"},
      {":America/Sao_Paulo", "2023-10-28 22:00:00 -0300 -03", "2023-10-28 21:59:59 -0300 -03"},
  };
  for (const auto& c : cases) {
    RunResult r = RunTool({"-vorn-db-url", db_.TcpUrl(), "-vorn-db-username", user_, "-vorn-db-password",
                           "pass-pw", "-start", "2023-10-29 00:00:00", "-end", "2023-10-29 05:00:00"},
                          {.env = {{"TZ", c.tz}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("Found 1000 events\nLast event time was ") + c.first + "\nFound 1 events\n"
                         "Last event time was " + c.second + "\n"),
              std::string::npos)
        << c.tz << "\n" << r.out;
  }
}

// The update names its row by the id in the type the id column has, so it
// hits exactly that row even without an index and near 2^64 (some servers
// compare a text id with an integer column as floating point).
TEST_F(PassE2eTest, UpdateHitsExactlyItsRowWhateverTheIdIndex) {
  ASSERT_TRUE(db_.Exec("ALTER TABLE vorn_access_point_log DROP PRIMARY KEY, "
                       "MODIFY access_point_log_id BIGINT UNSIGNED NOT NULL"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES ('T','L','U')"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log VALUES "
                       "(18446744073709551614, 1, 'U', 'L', 1685600000, NULL),"
                       "(18446744073709551615, 1, 'U', 'L', 1685600000, 'OLD'),"
                       "(18446744073709551613, 1, 'U', 'L', 1685500000, 'OUTSIDE')"));
  RunResult r = Run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Updated log 18446744073709551614 to transaction T\n"), std::string::npos) << r.out;
  EXPECT_EQ(Links(), "18446744073709551613=OUTSIDE 18446744073709551614=T 18446744073709551615=OLD ");
}

// A session setting that cuts the page's statement of lookups short: the
// rows it left unanswered are looked up one at a time, and the run's lines
// and links are those of a run without it. Standard error says so once.
TEST_F(PassE2eTest, ALookupStatementAnsweredShortLeavesItsRowsToGoAlone) {
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T1', 0, 1685600000), ('T2', 1685600001, 2000000000)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES "
                       "('T1','L','U'), ('T2','L','U')"));
  InsertOpenRows(2500, 1, kEnd, 1);
  ASSERT_TRUE(db_.Exec("UPDATE vorn_access_point_log SET keyholder_id = 'NOBODY' WHERE access_point_log_id % 7 = 0"));
  RunResult plain = Run();
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  std::string links = Links();
  ASSERT_TRUE(db_.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL"));
  RunResult limited = Run("sql_select_limit=10");
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(limited.out, plain.out);
  EXPECT_EQ(Links(), links);
  const std::string said = "page lookups go one row at a time where needed: a statement of several lookups answered 10 of 1000 rows\n";
  size_t at = limited.err.find(said);
  EXPECT_NE(at, std::string::npos) << limited.err;
  EXPECT_EQ(limited.err.find("page lookups", at + 1), std::string::npos) << limited.err;
}

class PassE2eTextTimeTest : public PassE2eTest {
 protected:
  PassE2eTextTimeTest() { schema_.key_log_time = "VARCHAR(32)"; }
};

TEST_F(PassE2eTextTimeTest, AnUnreadableTimeFailsThePageAndKeepsEarlierPages) {
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000)"));
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES ('T','L','U')"));
  InsertOpenRows(1000, 1, kEnd, 1);
  // Compares as a number inside the window, but is no integer text.
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log VALUES (5000, 1, 'U', 'L', '1685580000.5', NULL)"));
  RunResult r = Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Found 1000 events\n"), std::string::npos);
  EXPECT_NE(r.out.find("Error executing event query sql: Scan error on column index 4, name \"key_log_time\": "
                       "converting text value \"1685580000.5\" to int64: invalid syntax\n"
                       "Failed to retrieve events sql: Scan error on column index 4, name \"key_log_time\": "
                       "converting text value \"1685580000.5\" to int64: invalid syntax"
                       "Found 0 events\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM vorn_access_point_log WHERE transaction_id = 'T'")[0][0], "1000");
}

}  // namespace
}  // namespace tavrick
