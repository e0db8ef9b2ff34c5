// Lookups are reads, safe to repeat: a connection killed while it looks up
// a page's rows costs no line. The rows go again on the next connection and
// the run ends as an undisturbed one does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/private_server.h"
#include "support/test_db.h"
#include "support/test_window.h"
#include "support/tool_process.h"

namespace tavrick {
namespace {

using testing::kEnd;
using testing::kEndText;
using testing::kStartText;
using testing::RunResult;
using testing::TestDb;
using testing::ToolProcess;

std::string Links(TestDb& db) {
  std::string out;
  for (const auto& row : db.Query("SELECT access_point_log_id, transaction_id FROM vorn_access_point_log ORDER BY 1"))
    out += *row[0] + "=" + row[1].value_or("NULL") + " ";
  return out;
}

TEST(LostLookupsTest, AConnectionKilledWhileItLooksUpCostsNoLine) {
  for (const char* params : {"", "interpolateParams=true"}) {
    SCOPED_TRACE(params);
    TestDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.CreateVornSchema());
    std::string user = db.UniqueUserName("lost");
    ASSERT_TRUE(db.CreateLeastPrivilegeUser(user, "lost-pw"));
    ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T1', 0, " + std::to_string(kEnd - 5000) + "), ('T2', " +
                        std::to_string(kEnd - 4999) + ", 2000000000)"));
    ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES "
                        "('T1','L','U'), ('T2','L','U')"));
    ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log SELECT seq, 1, IF(seq % 5 = 0, 'NOBODY', 'U'), 'L', " +
                        std::to_string(kEnd) + " - seq, NULL FROM seq_1_to_10000"));
    std::vector<std::string> args = {"-vorn-db-url", db.TcpUrl(params), "-vorn-db-username", user,
                                     "-vorn-db-password", "lost-pw", "-start", kStartText, "-end", kEndText};
    RunResult plain = ToolProcess(args, {{"TZ", "UTC"}}).Finish();
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::string links = Links(db);
    ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL"));

    // Another session kills the tool's connection whenever it finds it
    // working on a page's lookups, up to ten times.
    ToolProcess tool(args, {{"TZ", "UTC"}});
    std::atomic<bool> done = false;
    int kills = 0;
    std::thread killer([&] {
      auto admin = db.Connect(db.AdminUser(), db.AdminPassword());
      while (!done && kills < 10) {
        for (const auto& row : admin->Query("SELECT id FROM information_schema.processlist WHERE user = '" + user +
                                            "' AND info LIKE 'WITH p (n%'"))
          if (admin->TryExec("KILL CONNECTION " + *row[0]) == 0) ++kills;  // it may have ended meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    RunResult r = tool.Finish();
    done = true;
    killer.join();
    EXPECT_GE(kills, 3);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(Links(db), links);
  }
}

// A server that takes small packets only: the page's lookups go in
// statements it takes (a larger packet would make it close the connection,
// and every statement after would fail), with both kinds of statement.
TEST(LostLookupsTest, ASmallMaxAllowedPacketCostsNoLine) {
  testing::PrivateServer server({"--max-allowed-packet=65536"});
  ASSERT_TRUE(server.ok());
  TestDb db(server.info());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T1', 0, 2000000000)"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES "
                      "('T1', REPEAT('L', 60), REPEAT('U', 60))"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log SELECT seq, 1, REPEAT('U', 60), REPEAT('L', 60), " +
                      std::to_string(kEnd) + " - seq, NULL FROM seq_1_to_2500"));
  for (const char* params : {"", "interpolateParams=true"}) {
    SCOPED_TRACE(params);
    ASSERT_TRUE(db.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL"));
    RunResult r = ToolProcess({"-vorn-db-url", db.TcpUrl(params), "-vorn-db-username", db.AdminUser(),
                               "-vorn-db-password", db.AdminPassword(), "-start", kStartText, "-end", kEndText},
                              {{"TZ", "UTC"}})
                      .Finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Failed"), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(db.Query("SELECT COUNT(*) FROM vorn_access_point_log WHERE transaction_id = 'T1'")[0][0], "2500");
  }
}

}  // namespace
}  // namespace tavrick
