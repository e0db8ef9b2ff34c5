// What a run costs the network before and around its work: a window of one
// page with nothing left to link, through a relay that counts the tool's
// turns (it speaks after the server did: at most one wait each) and the
// statements it prepares, on its one connection.
#include <gtest/gtest.h>

#include "support/reply_losing_relay.h"
#include "support/run_binary.h"
#include "support/test_db.h"

namespace tavrick {
namespace {

using testing::RunResult;
using testing::RunTool;

TEST(SetUpE2eTest, OnePageSteadyRunTakesSevenTurns) {
  testing::TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  std::string user = db.UniqueUserName("turns");
  ASSERT_TRUE(db.CreateLeastPrivilegeUser(user, "turns-pw"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000)"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) "
                      "VALUES ('T','L','U')"));
  // Linked already: the run reads its one page (full, so the page after it
  // is asked for too) and has nothing to do.
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log SELECT seq, 1, 'U', 'L', 1685600000 + seq, 'T' "
                      "FROM seq_1_to_1000"));

  testing::ReplyLosingRelay relay(db.server().port, testing::ReplyLosingRelay::AtCommand{0});
  ASSERT_TRUE(relay.Start());
  RunResult r = RunTool({"-vorn-db-url", "(127.0.0.1:" + std::to_string(relay.port()) + ")/" + db.name(),
                         "-vorn-db-username", user, "-vorn-db-password", "turns-pw", "-start", "2023-06-01 02:00:00",
                         "-end", "2023-06-02 01:59:59"},
                        {.env = {{"TZ", "UTC"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Find events older than 1680h0m0s\nStart 1685577600 end 1685663999\nFound 1000 events\n"
            "Last event time was 2023-06-01 06:13:21 +0000 UTC\nFound 0 events\n");
  // The login's two; the set-up, the server's identity and the catalogue
  // reads in one; the page's query prepared, then run; the next page's
  // prepared, then run; the goodbye, which waits for nothing. Nothing else
  // is prepared: a fallback, or a size no page needs, is not.
  EXPECT_LE(relay.turns(), 7) << relay.commands() << " commands";
  EXPECT_EQ(relay.prepares(), 2);
}

}  // namespace
}  // namespace tavrick
