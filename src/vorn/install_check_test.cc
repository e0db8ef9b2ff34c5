// -check against installs that lack one thing or another, through the
// built binary: the look-back line on standard output whatever is found,
// then one line on standard error per missing thing, and status 1.
#include "vorn/install_check.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/run_binary.h"
#include "support/test_db.h"

namespace tavrick::vorn {
namespace {

using tavrick::testing::RunResult;
using tavrick::testing::RunTool;
using tavrick::testing::TestDb;

struct Line {
  std::string what;  // before the server's error
  int code;          // the server's error number
};

// Replaces {db}, {accounts} (both of the user's), {tcp_account} (the one
// the tool logs in as) and {role} in a set-up statement.
std::string Fill(std::string sql, const std::string& db, const std::string& user, const std::string& role) {
  const std::string tcp = "'" + user + "'@'127.0.0.1'";
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{db}", "`" + db + "`"},
                                   {"{accounts}", tcp + ", '" + user + "'@'localhost'"},
                                   {"{tcp_account}", tcp}, {"{role}", role}}) {
    for (size_t at; (at = sql.find(key)) != std::string::npos;) sql.replace(at, key.size(), value);
  }
  return sql;
}

TEST(InstallCheckTest, OneLinePerMissingThing) {
  const std::string log = "vorn_access_point_log", trans = "vorn_transaction", sched = "vorn_transaction_schedule";
  struct Case {
    const char* what;
    std::vector<std::string> setup;  // as the admin, after the schema and the README's grants
    std::vector<Line> lines;
    std::string url_params = "";
    bool no_database = false;  // the url names none
    tavrick::testing::VornSchemaOptions schema = {};
  } cases[] = {
      {"complete install", {}, {}},
      // An account given the whole database, in front of an empty one.
      {"empty database",
       {"GRANT SELECT, UPDATE ON {db}.* TO {accounts}", "DROP TABLE " + log, "DROP TABLE " + trans,
        "DROP TABLE " + sched},
       {{"table " + log + " does not exist", 1146},
        {"table " + trans + " does not exist", 1146},
        {"table " + sched + " does not exist", 1146}}},
      {"missing table", {"DROP TABLE " + sched}, {{"table " + sched + " does not exist", 1146}}},
      {"missing column",
       {"ALTER TABLE " + trans + " DROP COLUMN transaction_date_end"},
       {{"column " + trans + ".transaction_date_end does not exist", 1054}}},
      {"missing link column",
       {"ALTER TABLE " + log + " DROP COLUMN transaction_id"},
       {{"column " + log + ".transaction_id does not exist", 1054}}},
      {"no UPDATE",
       {"REVOKE UPDATE (transaction_id) ON {db}." + log + " FROM {accounts}"},
       {{"no UPDATE grant on column " + log + ".transaction_id", 1142}}},
      {"UPDATE of another column only",
       {"REVOKE UPDATE (transaction_id) ON {db}." + log + " FROM {accounts}",
        "GRANT UPDATE (keyholder_id) ON {db}." + log + " TO {accounts}"},
       {{"no UPDATE grant on column " + log + ".transaction_id", 1143}}},
      {"no SELECT on the schedule",
       {"REVOKE SELECT ON {db}." + sched + " FROM {accounts}"},
       {{"no SELECT grant on table " + sched, 1142}}},
      {"SELECT on some of the schedule's columns",
       {"REVOKE SELECT ON {db}." + sched + " FROM {accounts}",
        "GRANT SELECT (transaction_id, access_point_id) ON {db}." + sched + " TO {accounts}"},
       {{"no SELECT grant on column " + sched + ".user_id", 1143}}},
      {"several at once",
       {"ALTER TABLE " + trans + " DROP COLUMN transaction_date_start",
        "REVOKE SELECT ON {db}." + sched + " FROM {accounts}",
        "REVOKE UPDATE (transaction_id) ON {db}." + log + " FROM {accounts}"},
       {{"column " + trans + ".transaction_date_start does not exist", 1054},
        {"no SELECT grant on table " + sched, 1142},
        {"no UPDATE grant on column " + log + ".transaction_id", 1142}}},
      // Grants that reach the account through its default role count.
      {"grants through a role",
       {"REVOKE ALL PRIVILEGES, GRANT OPTION FROM {accounts}", "CREATE ROLE {role}",
        "GRANT SELECT ON {db}.* TO {role}", "GRANT UPDATE (transaction_id) ON {db}." + log + " TO {role}",
        "GRANT {role} TO {accounts}", "SET DEFAULT ROLE {role} FOR {tcp_account}"},
       {}},
      // tx_read_only=1 in the data source: a dry run, which links nothing.
      {"read-only connection", {}, {{"the connection is read-only, so no row can be linked", 1792}},
       "tx_read_only=1"},
      {"no database in the url", {}, {{"no database selected (the -vorn-db-url names none after its last /)", 1046}},
       "", true},
      // Every column is there and may be read, but the pass's own
      // statement cannot be made of them.
      {"a column the statements cannot compare", {}, {{"the page query cannot be prepared", 4078}}, "", false,
       {.log_notification_id = "POINT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDb db;
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db.CreateVornSchema(c.schema));
    const std::string user = db.UniqueUserName("check");
    ASSERT_TRUE(db.CreateLeastPrivilegeUser(user, "check-pw"));
    const std::string role = db.name() + "_role";
    // Roles outlive the database: dropped however the case ends.
    struct DropRole {
      TestDb& db;
      const std::string& role;
      ~DropRole() { db.Exec("DROP ROLE IF EXISTS " + role); }
    } drop_role{db, role};
    for (const std::string& sql : c.setup) ASSERT_TRUE(db.Exec(Fill(sql, db.name(), user, role)));
    std::string url = db.TcpUrl(c.url_params);
    if (c.no_database) url = url.substr(0, url.rfind('/') + 1);

    RunResult r = RunTool({"-vorn-db-url", url, "-vorn-db-username", user, "-vorn-db-password", "check-pw", "-check"},
                          {.env = {{"TZ", "UTC"}}});
    EXPECT_EQ(r.status, c.lines.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(r.out, "Find events older than 1680h0m0s\n");
    std::vector<std::string> got;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) got.push_back(line);
    ASSERT_EQ(got.size(), c.lines.size()) << r.err;
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string head = "tavrick-unifier: " + c.lines[i].what + ": Error " + std::to_string(c.lines[i].code) + " (";
      EXPECT_EQ(got[i].rfind(head, 0), 0u) << got[i];
    }
    EXPECT_EQ(r.err.find("check-pw"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrick::vorn
