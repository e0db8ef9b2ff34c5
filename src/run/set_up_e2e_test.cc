// What a run costs the network before and around its work, through a relay
// that counts, on the tool's one connection, its turns (it speaks after the
// server did, having read some of it: at most one wait each), the
// statements it prepares and those it sends as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/reply_losing_relay.h"
#include "support/run_binary.h"
#include "support/test_db.h"

namespace tavrick {
namespace {

using testing::RunResult;
using testing::RunTool;

// An account of least privilege, and a transaction 'T' that covers
// keyholder 'U' at lock 'L' at any time; the log is the test's.
class SetUpE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    ASSERT_TRUE(db_.CreateVornSchema());
    user_ = db_.UniqueUserName("setup");
    ASSERT_TRUE(db_.CreateLeastPrivilegeUser(user_, "setup-pw"));
    ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000)"));
    ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) "
                         "VALUES ('T','L','U')"));
  }

  // A run over the window of the log's rows, through `relay`.
  RunResult Run(const testing::ReplyLosingRelay& relay) {
    return RunTool({"-vorn-db-url", "(127.0.0.1:" + std::to_string(relay.port()) + ")/" + db_.name(),
                    "-vorn-db-username", user_, "-vorn-db-password", "setup-pw", "-start", "2023-06-01 02:00:00",
                    "-end", "2023-06-02 01:59:59"},
                   {.env = {{"TZ", "UTC"}}});
  }

  testing::TestDb db_;
  std::string user_;
};

TEST_F(SetUpE2eTest, OnePageSteadyRunTakesSevenTurns) {
  // Linked already: the run reads its one page (full, so the page after it
  // is asked for too) and has nothing to do.
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log SELECT seq, 1, 'U', 'L', 1685600000 + seq, 'T' "
                       "FROM seq_1_to_1000"));

  testing::ReplyLosingRelay relay(db_.server().port, testing::ReplyLosingRelay::AtCommand{0});
  ASSERT_TRUE(relay.Start());
  RunResult r = Run(relay);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Find events older than 1680h0m0s\nStart 1685577600 end 1685663999\nFound 1000 events\n"
            "Last event time was 2023-06-01 06:13:21 +0000 UTC\nFound 0 events\n");
  // The login's two; the set-up, the server's identity and the catalogue
  // reads in one; the page's query prepared, then run; the next page's
  // prepared, then run; the goodbye, which waits for nothing. Nothing else
  // is prepared: a fallback, or a size no page needs, is not; and no second
  // connection opens, as there is nothing to look up.
  EXPECT_LE(relay.turns(), 7) << relay.commands() << " commands";
  EXPECT_EQ(relay.prepares(), 2);
}

// Pages that need every size of lookups, in a steady pass (nothing found
// to link): each size is prepared at the first page, before pages overlap,
// so none goes as text behind other replies, where the server would parse
// its thousands of values anew for every page.
TEST_F(SetUpE2eTest, LookupsOfEverySizeGoPreparedOncePagesOverlap) {
  // Three full pages, newest first, with 200, 50 and 600 open rows whose
  // keyholder no schedule names: lookups of 256, 128 and 1000 rows.
  ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log SELECT seq, 1, IF(open, 'X', 'U'), 'L', 1685600000 + seq, "
                       "IF(open, NULL, 'T') FROM (SELECT seq, seq > 2800 OR seq BETWEEN 1951 AND 2000 OR seq <= 600 "
                       "AS open FROM seq_1_to_3000) s"));

  // On one connection, as the relay counts its first alone: the lookups on
  // a second are prepared there (reads_apart_e2e_test.cc).
  ASSERT_TRUE(db_.AlterLeastPrivilegeUser(user_, "WITH MAX_USER_CONNECTIONS 1"));
  testing::ReplyLosingRelay relay(db_.server().port, testing::ReplyLosingRelay::AtCommand{0});
  ASSERT_TRUE(relay.Start());
  RunResult r = Run(relay);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("tavrick-unifier: no second connection for the reads ("), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 9) << r.out;
  EXPECT_EQ(r.out.find("Updated log"), std::string::npos) << r.out;
  // Both page queries, the three sizes of lookups and the first page's
  // size of updates; nothing of many rows as text.
  EXPECT_EQ(relay.prepares(), 6);
  for (const std::string& text : relay.texts()) EXPECT_FALSE(text.starts_with("WITH ")) << text;
}

}  // namespace
}  // namespace tavrick
