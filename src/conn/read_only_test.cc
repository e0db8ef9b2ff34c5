// A read-only server (as after a failover), on a server of the test's own:
// the shared one must stay writable for the tests beside it.
#include <gtest/gtest.h>

#include "support/private_server.h"
#include "support/run_binary.h"
#include "support/test_db.h"

namespace tavrick {
namespace {

using testing::RunResult;
using testing::RunTool;

TEST(ReadOnlyServerTest, UpdatesFailAndRejectReadOnlyDropsTheConnection) {
  testing::PrivateServer server;
  ASSERT_TRUE(server.ok());
  testing::TestDb db(server.info());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  std::string user = db.UniqueUserName("ro");
  ASSERT_TRUE(db.CreateLeastPrivilegeUser(user, "ro-pw"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000)"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES ('T','L','U')"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log VALUES (1, 1, 'U', 'L', 1685600000, NULL)"));
  ASSERT_TRUE(db.Exec("SET GLOBAL read_only = 1"));

  auto run = [&](const std::string& params) {
    return RunTool({"-vorn-db-url", db.TcpUrl(params), "-vorn-db-username", user, "-vorn-db-password", "ro-pw",
                    "-start", "2023-06-01 02:00:00", "-end", "2023-06-02 01:59:59"},
                   {.env = {{"TZ", "UTC"}}});
  };
  RunResult r = run("");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Updated log 1 to transaction T\nFailed to update log 1: Error 1290 (HY000): "),
            std::string::npos)
      << r.out;

  // Dropped as broken and retried on new connections, which the same
  // server refuses again. Standard output shows only the dropped
  // connection; standard error names the refusal: a read-only server, or a
  // read-only session (set here through the data source). Either way the
  // lookup reads, and the update is what is refused.
  struct Case {
    int read_only;
    const char* params;
    const char* out;
    const char* refusal;
  } cases[] = {
      {1, "rejectReadOnly=true", "Updated log 1 to transaction T\nFailed to update log 1: driver: bad connection\n",
       "Error 1290 (HY000): The MariaDB server is running with the --read-only option so it cannot execute this "
       "statement\n"},
      {0, "rejectReadOnly=true&tx_read_only=1",
       "Updated log 1 to transaction T\nFailed to update log 1: driver: bad connection\n",
       "Error 1792 (25006): Cannot execute statement in a READ ONLY transaction\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    ASSERT_TRUE(db.Exec("SET GLOBAL read_only = " + std::to_string(c.read_only)));
    r = run(c.params);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Last event time was 2023-06-01 06:13:20 +0000 UTC\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("read-only"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("READ ONLY"), std::string::npos) << r.out;
    size_t named = r.err.find(": read-only refusal, connection dropped (rejectReadOnly): " + std::string(c.refusal));
    ASSERT_NE(named, std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("[mysql] ", named), r.err.rfind('\n', named) + 1) << r.err;
  }
  ASSERT_TRUE(db.Exec("SET GLOBAL read_only = 0"));
  EXPECT_EQ(db.Query("SELECT transaction_id FROM vorn_access_point_log")[0][0], std::nullopt);
}

// Given no password the client library would read one from MYSQL_PWD; the
// tool reads none of the client library's variables for its login.
TEST(LibrarySideEffectsTest, EnvironmentPasswordIsNeverUsed) {
  testing::TestDb db;
  ASSERT_TRUE(db.ok());
  RunResult r = RunTool({"-check", "-vorn-db-url", db.TcpUrl(), "-vorn-db-username", db.AdminUser()},
                        {.env = {{"MYSQL_PWD", db.AdminPassword()}, {"MYSQL_TCP_PORT", "1"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error 1045 (28000)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(using password: NO)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tavrick
