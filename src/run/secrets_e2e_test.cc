// The password never shows in the tool's output, whatever fails: at the
// data source, at the connection, at login, in a statement, in a page.
#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/test_db.h"

namespace tavrick {
namespace {

using testing::RunResult;
using testing::RunTool;
using testing::TestDb;

// Holds every character the data source text gives a meaning to.
const std::string kPassword = "Pw:@/(x)?&=%2F secret-42";

// Runs the tool once per case against one shared database and user, so a change made for one case
// is still there for those after it.
TEST(SecretsE2eTest, PasswordNeverShowsWhateverFails) {
  TestDb db;
  ASSERT_TRUE(db.ok());
  testing::VornSchemaOptions schema;
  // A text column lets one row hold a time that does not read as a number, which the
  // unreadable-time case needs.
  schema.key_log_time = "VARCHAR(32)";
  ASSERT_TRUE(db.CreateVornSchema(schema));
  std::string user = db.UniqueUserName("secret");
  ASSERT_TRUE(db.CreateLeastPrivilegeUser(user, kPassword));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000)"));
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) VALUES ('T','L','U')"));
  // The first two times are 2023-06-01 06:13:20 and 2023-05-31 02:26:40 UTC, both inside the
  // window of the failing-lookups case, which expects log 2 to be reported.
  ASSERT_TRUE(db.Exec("INSERT INTO vorn_access_point_log VALUES (1, 1, 'U', 'L', '1685600000', NULL), "
                      "(2, 1, 'U', 'L', '1685500000', NULL), (3, 1, 'U', 'L', 'not a time', NULL)"));
  // A port nobody listens on.
  std::string closed = "(127.0.0.1:1)/" + db.name();

  // The extra arguments follow the common ones. The start 1970-01-01 02:00:00 is Unix time 0,
  // because explicit times are read at UTC+02:00.
  struct Case {
    std::string what, url, password;
    std::vector<std::string> extra;
    int status;
    std::string expect;  // a part of standard output
  } cases[] = {
      {"wrong password", db.TcpUrl(), kPassword + "x", {}, 1, "Error 1045 (28000): Access denied"},
      {"nothing listens", closed, kPassword, {}, 1, "Error ["},
      {"no slash", "(127.0.0.1:1)", kPassword, {}, 1, "missing the slash"},
      {"bad parameter", db.TcpUrl("parseTime=yes"), kPassword, {}, 1, "invalid bool value: yes"},
      {"unknown collation", db.TcpUrl("collation=nonesuch"), kPassword, {}, 1, "unknown collation"},
      {"refused server variable", db.TcpUrl("sql_mode=nonesuch"), kPassword, {}, 1, "Error 1231 (42000)"},
      {"unverifiable TLS", db.TcpUrl("tls=true"), kPassword, {}, 1, "Error ["},
      {"page with an unreadable time", db.TcpUrl(), kPassword, {"-start", "1970-01-01 02:00:00", "-end", "2023-06-02 00:00:00"}, 1,
       "Error executing event query sql: Scan error on column index 4"},
      {"failing lookups", db.TcpUrl(), kPassword, {"-start", "2023-05-29 00:00:00", "-end", "2023-06-02 00:00:00"},
       1, "Failed to look up transaction for log 2: Error 1142 (42000)"},
  };
  bool revoked = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The right to read this table is withdrawn just before the case that needs the refusal and is
    // not given back. A case that must read the table therefore has to stand earlier in the list.
    if (c.what == "failing lookups" && !revoked) {
      ASSERT_TRUE(db.Exec("REVOKE SELECT ON `" + db.name() + "`.vorn_transaction FROM '" + user + "'@'127.0.0.1'"));
      revoked = true;
    }
    std::vector<std::string> args = {"-vorn-db-url", c.url, "-vorn-db-username", user, "-vorn-db-password", c.password};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The certificate path does not exist, so the tls=true case finds no authority there to verify
    // the server against. TZ is fixed to keep the host's zone out of the run.
    RunResult r = RunTool(args, {.env = {{"TZ", "UTC"}, {"SSL_CERT_FILE", "/nonexistent"}}});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out << r.err;
    // The fragments catch a password that was cut or rewritten. If %2F were decoded to a slash,
    // the whole text would no longer match, but "secret-42" still would. The wrong password is
    // this one plus "x", so the same searches cover it.
    for (const std::string& secret : {kPassword, std::string("secret-42"), std::string("Pw:@")}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace tavrick
