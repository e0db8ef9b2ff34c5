// Standard output that cannot be written, through the built binary against
// the real server: a full device, and a pipe whose reader goes away. The
// run fails, says so once on standard error, and links no row whose line
// was lost.
#include <gtest/gtest.h>

#include <set>

#include "support/run_binary.h"
#include "support/test_db.h"
#include "support/test_window.h"
#include "support/tool_process.h"

namespace tavrick {
namespace {

using testing::RunResult;
using testing::TestDb;

const std::string kNoSpace = "tavrick-unifier: cannot write to standard output: No space left on device\n";
const std::string kBrokenPipe = "tavrick-unifier: cannot write to standard output: Broken pipe\n";

class OutputE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    ASSERT_TRUE(db_.CreateVornSchema());
    user_ = db_.UniqueUserName("out");
    ASSERT_TRUE(db_.CreateLeastPrivilegeUser(user_, "out-pw"));
    ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction VALUES ('T', 0, 2000000000)"));
    ASSERT_TRUE(db_.Exec("INSERT INTO vorn_transaction_schedule (transaction_id, access_point_id, user_id) "
                         "VALUES ('T','L','U')"));
    // Three pages of open rows, every one linkable: a pass that went on
    // would link them all.
    ASSERT_TRUE(db_.Exec("INSERT INTO vorn_access_point_log SELECT seq, 1, 'U', 'L', " + std::to_string(testing::kEnd) +
                         " - seq, NULL FROM seq_1_to_3000"));
  }
  std::vector<std::string> Login() {
    return {"-vorn-db-url", db_.TcpUrl(), "-vorn-db-username", user_, "-vorn-db-password", "out-pw"};
  }
  std::vector<std::string> Pass() {
    std::vector<std::string> args = Login();
    args.insert(args.end(), {"-start", testing::kStartText, "-end", testing::kEndText});
    return args;
  }
  std::set<std::string> Linked() {
    std::set<std::string> ids;
    for (const auto& row : db_.Query("SELECT access_point_log_id FROM vorn_access_point_log WHERE transaction_id IS NOT NULL"))
      ids.insert(row[0].value_or("NULL"));
    return ids;
  }

  TestDb db_;
  std::string user_;
};

// The ids of the "Updated log" lines in `out`.
std::set<std::string> UpdatedIds(const std::string& out) {
  std::set<std::string> ids;
  const std::string prefix = "Updated log ";
  for (size_t p = 0; (p = out.find(prefix, p)) != std::string::npos; p += prefix.size())
    ids.insert(out.substr(p + prefix.size(), out.find(' ', p + prefix.size()) - p - prefix.size()));
  return ids;
}

TEST_F(OutputE2eTest, FullDeviceFailsEveryKindOfRunAndLinksNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"help", {"-help"}},
      {"check", Login()},
      {"pass", Pass()},
      {"connection failure", {"-vorn-db-url", "(127.0.0.1:1)/x"}},
  };
  cases[1].args.push_back("-check");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = testing::RunTool(c.args, {.env = {{"TZ", "UTC"}}, .stdout_path = "/dev/full"});
    EXPECT_EQ(r.status, 1);
    if (std::string(c.what) == "connection failure") {
      // The dated logger line comes first, then the lost output.
      ASSERT_GE(r.err.size(), kNoSpace.size());
      EXPECT_EQ(r.err.substr(r.err.size() - kNoSpace.size()), kNoSpace) << r.err;
      EXPECT_NE(r.err.find("Connection refused\n"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, kNoSpace);
    }
    // Not one line was written, so not one row may be linked.
    EXPECT_EQ(Linked(), std::set<std::string>{});
  }
}

// The reader takes some lines and goes away. Every row linked must have had
// its line read, and the pass must stop: the table holds exactly the rows
// of the lines the reader got.
TEST_F(OutputE2eTest, ClosedPipeStopsThePassAfterTheLastWrittenLine) {
  struct Case {
    const char* close_after;  // the reader closes once it has read this
  } cases[] = {
      {"Find events older than 1680h0m0s\n"},
      {"Updated log 2 to transaction T\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.close_after);
    ASSERT_TRUE(db_.Exec("UPDATE vorn_access_point_log SET transaction_id = NULL"));
    testing::ToolProcess tool(Pass(), {{"TZ", "UTC"}});
    ASSERT_TRUE(tool.started());
    ASSERT_TRUE(tool.WaitForOutput(c.close_after)) << tool.out() << tool.err();
    ASSERT_TRUE(tool.CloseOutput());
    RunResult r = tool.Finish();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, kBrokenPipe);
    std::set<std::string> linked = Linked();
    EXPECT_EQ(linked, UpdatedIds(r.out)) << r.out;
    EXPECT_LT(linked.size(), 3000u);
  }
}

}  // namespace
}  // namespace tavrick
