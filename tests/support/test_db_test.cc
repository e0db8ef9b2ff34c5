/*
 * Checks the database fixture and the private server against a live database server. Most tests
 * build a TestDb, stop at once unless ok() holds, prepare tables through Exec and read the effect
 * back through Query, whose cells are optional strings. Tests about accounts or certificates open
 * further sessions with Connect and compare the numeric error codes, where 0 from TryExec means
 * success. The last test starts a server of its own, because it kills it.
 */
#include "support/test_db.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/private_server.h"

namespace tavrick::testing {
namespace {

using S = std::optional<std::string>;

TEST(TestDbTest, CreatesSchemaAndReadsNullsApartFromEmptyText) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  // The third column gets empty text and the fourth NULL; a reader that turned NULL into "" would
  // make the two cells equal and fail the comparison below.
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log VALUES (7, 1, '', NULL, 1700000000, NULL)"));
  EXPECT_EQ(db.Query("SELECT * FROM vorn_access_point_log"),
            (Rows{{S("7"), S("1"), S(""), std::nullopt, S("1700000000"), std::nullopt}}));
  EXPECT_EQ(db.Query("SELECT table_name FROM information_schema.tables WHERE table_schema = '" +
                     db.name() + "' ORDER BY table_name"),
            (Rows{{S("vorn_access_point_log")},
                  {S("vorn_transaction")},
                  {S("vorn_transaction_schedule")}}));
  EXPECT_EQ(db.TcpUrl("tls=true"),
            "(127.0.0.1:" + std::to_string(db.Port()) + ")/" + db.name() + "?tls=true");
  EXPECT_EQ(db.SocketUrl(), "unix(" + db.Socket() + ")/" + db.name());
}

TEST(TestDbTest, SchemaTakesOtherColumnTypesIncludingIndexedText) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  VornSchemaOptions options;
  // key_log_time, transaction_id and user_id are all part of an index, so the schema is accepted
  // only if each of them gets a prefix length there.
  options.key_log_time = "TEXT";
  options.access_point_log_id = "BIGINT UNSIGNED";
  options.transaction_id = "TEXT";
  options.user_id = "MEDIUMTEXT";
  ASSERT_TRUE(db.CreateVornSchema(options));
  EXPECT_EQ(db.Query("SELECT table_name, column_name, column_type FROM information_schema.columns"
                     " WHERE table_schema = '" + db.name() + "' AND column_name IN"
                     " ('key_log_time', 'access_point_log_id', 'user_id') ORDER BY 1, 2"),
            (Rows{{S("vorn_access_point_log"), S("access_point_log_id"), S("bigint(20) unsigned")},
                  {S("vorn_access_point_log"), S("key_log_time"), S("text")},
                  {S("vorn_transaction_schedule"), S("user_id"), S("mediumtext")}}));
}

TEST(TestDbTest, LeastPrivilegeUserMayOnlyReadAndLinkTransactions) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log VALUES (1, 1, 'k', 'a', 5, NULL)"));
  const std::string user = db.UniqueUserName("ro");
  // The password holds the characters that also delimit the parts of a connection string such as
  // the one from TcpUrl().
  ASSERT_TRUE(db.CreateLeastPrivilegeUser(user, "pw:@/?()"));

  // Over TCP with verified TLS, as the tool's tests will connect.
  auto conn = db.Connect(user, "pw:@/?()", /*tcp=*/true, db.CaFile());
  ASSERT_TRUE(conn->ok()) << conn->connect_error();
  EXPECT_FALSE(conn->Cipher().empty());
  EXPECT_EQ(conn->Query("SELECT COUNT(*) FROM vorn_transaction_schedule"),
            Rows{{S("0")}});
  // The user may write transaction_id, and may read access_point_log_id for the WHERE. Another
  // column of the same table is refused with 1143 (column denied), while a table without the
  // needed right gives 1142 (command denied on the table).
  EXPECT_EQ(conn->TryExec("UPDATE vorn_access_point_log SET transaction_id = 't' WHERE "
                          "access_point_log_id = 1"), 0u);
  EXPECT_EQ(conn->TryExec("UPDATE vorn_access_point_log SET keyholder_id = 'x'"), 1143u);
  EXPECT_EQ(conn->TryExec("INSERT INTO vorn_transaction VALUES ('t', 1, 2)"), 1142u);
  EXPECT_EQ(conn->TryExec("SELECT * FROM mysql.user"), 1142u);
  // Read back by the admin, which shows that the one permitted update really reached the table.
  EXPECT_EQ(db.Query("SELECT transaction_id FROM vorn_access_point_log"), Rows{{S("t")}});
}

TEST(TestDbTest, ServerCertificateVerifiesOnlyAgainstTheTestCa) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  auto good = db.Connect(db.AdminUser(), db.AdminPassword(), true, db.server().ca);
  EXPECT_TRUE(good->ok()) << good->connect_error();
  // Login and transport are the same as above and only the CA differs, so the failure must come
  // from the certificate check; 2026 is the client library's TLS connection error.
  auto bad = db.Connect(db.AdminUser(), db.AdminPassword(), true, db.server().other_ca);
  EXPECT_FALSE(bad->ok());
  EXPECT_EQ(bad->connect_errno(), 2026u) << bad->connect_error();
}

TEST(TestDbTest, KillConnectionsOfEndsOnlyThatUsersSessions) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.CreateVornSchema());
  const std::string user = db.UniqueUserName("k");
  ASSERT_TRUE(db.CreateLeastPrivilegeUser(user, "pw"));
  auto victim = db.Connect(user, "pw");
  ASSERT_TRUE(victim->ok()) << victim->connect_error();
  EXPECT_EQ(db.KillConnectionsOf(user), 1);
  unsigned code = victim->TryExec("SELECT 1");
  // 2006 (server has gone away) or 2013 (connection lost during the query), depending on when the
  // client notices the closed session.
  EXPECT_TRUE(code == 2006 || code == 2013) << code;
  EXPECT_EQ(db.Query("SELECT 1"), Rows{{S("1")}});  // the admin's survived
}

TEST(TestDbTest, DestructorDropsDatabaseAndAccounts) {
  // Outlives the inner database, so that its admin session can look for what the inner destructor
  // left behind.
  TestDb keeper;
  ASSERT_TRUE(keeper.ok());
  std::string name, user;
  {
    TestDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.CreateVornSchema());
    name = db.name();
    EXPECT_NE(name, keeper.name());
    user = db.UniqueUserName("gone");
    ASSERT_TRUE(db.CreateLeastPrivilegeUser(user, "pw"));
    auto open = db.Connect(user, "pw");  // still open when the database goes
    ASSERT_TRUE(open->ok());
  }
  EXPECT_EQ(keeper.Query("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = '" +
                         name + "'"), Rows{{S("0")}});
  EXPECT_EQ(keeper.Query("SELECT COUNT(*) FROM mysql.user WHERE user = '" + user + "'"),
            Rows{{S("0")}});
}

// Restores one variable when the test ends.
class ScopedUnset {
 public:
  // The value is copied before unsetenv, which may invalidate the pointer from getenv. Only the
  // pointer to the name is kept, so the name must outlive the object; a string literal does.
  explicit ScopedUnset(const char* name) : name_(name) {
    if (const char* v = getenv(name)) saved_ = v;
    unsetenv(name);
  }
  ~ScopedUnset() {
    // A variable that was not set at the start stays unset.
    if (saved_) setenv(name_, saved_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// EXPECT_NONFATAL_FAILURE accepts exactly one failure from this call. That one comes from the
// missing variable; the false ok() is expected here and adds none.
void MakeDbWithoutServer() {
  TestDb db;
  EXPECT_FALSE(db.ok());
}

TEST(TestDbTest, MissingServerFailsTheTestInsteadOfSkipping) {
  // The other variables must be set: the message lists every missing name before "is not set", so
  // a second one would come between the two parts of the expected text.
  ScopedUnset unset("TAVRICK_TEST_DB_PORT");
  EXPECT_NONFATAL_FAILURE(MakeDbWithoutServer(), "TAVRICK_TEST_DB_PORT is not set");
}

TEST(PrivateServerTest, KeepsDataAndPortAcrossKillAndRestart) {
  PrivateServer server;
  ASSERT_TRUE(server.ok());
  EXPECT_NE(server.info().port, 0);
  // Declared after the server and so destroyed before it, while there is still a server on which
  // to drop the database.
  TestDb db(server.info());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db.Exec("CREATE TABLE t (v INT) ENGINE=InnoDB"));
  ASSERT_TRUE(db.Exec("INSERT INTO t VALUES (42)"));

  ASSERT_TRUE(server.Kill9());
  // The admin session opened before the kill must fail, and so must a fresh connection: 2002 is
  // the client library's code for being unable to connect.
  EXPECT_NE(db.TryExec("SELECT 1"), 0u);
  TestConnection down(server.info(), Login{db.AdminUser(), db.AdminPassword(), "", true, ""});
  EXPECT_EQ(down.connect_errno(), 2002u) << down.connect_error();

  ASSERT_TRUE(server.Restart());
  // The old admin session died with the server process, so Query needs a new one first.
  ASSERT_TRUE(db.admin().Reconnect()) << db.admin().connect_error();
  EXPECT_EQ(db.Query("SELECT v FROM t"), Rows{{S("42")}});
  // db still holds the settings it was given before the kill, so this succeeds only if port and
  // certificate are still the same.
  auto tcp = db.Connect(db.AdminUser(), db.AdminPassword(), true, db.CaFile());
  EXPECT_TRUE(tcp->ok()) << tcp->connect_error();
}

}  // namespace
}  // namespace tavrick::testing
