// Where reads go, against the real test server: on a second connection
// once it is open, on the first while it opens and once it cannot be had.
#include "conn/read_route.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "conn/fault.h"
#include "support/recording_sink.h"
#include "support/test_db.h"

namespace tavrick::conn {
namespace {

using tavrick::testing::RecordingSink;
using tavrick::testing::TestDb;

constexpr const char* kWhoQuery = "SELECT CONNECTION_ID() + ?";

int64_t IdOf(const Value& v) {
  return v.kind == ValueKind::kInt ? v.i : v.kind == ValueKind::kUint ? static_cast<int64_t>(v.u) : -2;
}

// The session a read sent ahead on the route runs in, read back through it.
Result<int64_t> WhoReads(ReadRoute& route) {
  Db& on = route.Next();
  Status sent = on.SendAhead(kWhoQuery, {Param::Int(0)});
  route.Sent(on, sent);
  Db& owing = route.Owing();
  EXPECT_EQ(&owing, &on);
  Result<std::unique_ptr<Rows>> rows = owing.ReadQueryReply();
  if (!rows.ok()) return route.Took(owing, rows.status());
  int64_t id = -1;
  while ((*rows)->Next()) id = IdOf((*rows)->Row()[0]);
  (*rows)->Close();
  return id;
}

int64_t Session(Db& db) {
  Result<std::unique_ptr<Rows>> rows = db.Query("SELECT CONNECTION_ID()", {});
  EXPECT_TRUE(rows.ok()) << rows.status().message();
  int64_t id = -1;
  while (rows.ok() && (*rows)->Next()) id = IdOf((*rows)->Row()[0]);
  return id;
}

class ReadRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { Start("route"); }
  // A first connection as a new account `name` of the test's own.
  void Start(const std::string& name) {
    ASSERT_TRUE(db_.ok());
    user_ = db_.UniqueUserName(name);
    made_.push_back(user_);
    ASSERT_TRUE(db_.Exec("CREATE USER '" + user_ + "'@'127.0.0.1' IDENTIFIED BY 'pw'"));
    ASSERT_TRUE(db_.Exec("GRANT SELECT ON " + db_.name() + ".* TO '" + user_ + "'@'127.0.0.1'"));
    static const std::vector<std::string> kNoQueries;
    Result<std::unique_ptr<Db>> first = Db::Connect(user_, "pw", db_.TcpUrl(), err_, &kNoQueries);
    ASSERT_TRUE(first.ok()) << first.status().message();
    first_ = std::move(*first);
    first_->ForThePass();
  }
  void TearDown() override {
    for (const std::string& user : made_) db_.Exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
  }
  void Lock() { ASSERT_TRUE(db_.Exec("ALTER USER '" + user_ + "'@'127.0.0.1' ACCOUNT LOCK")); }
  // Waits for the second to be open (or given up on).
  void WaitForTheSecond(ReadRoute& route) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (&route.Next() == first_.get() && std::chrono::steady_clock::now() < until &&
           err_.text().find("no second connection") == std::string::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  size_t Said() const {
    size_t n = 0;
    for (size_t at = 0; (at = err_.text().find("no second connection for the reads", at)) != std::string::npos; ++at)
      ++n;
    return n;
  }

  TestDb db_;
  std::string user_;
  std::vector<std::string> made_;
  RecordingSink err_;
  std::unique_ptr<Db> first_;
};

TEST_F(ReadRouteTest, ReadsGoOnTheFirstUntilTheSecondIsOpenThenOnTheSecond) {
  ReadRoute route(*first_, &err_);
  const int64_t first = Session(*first_);
  Result<int64_t> before = WhoReads(route);
  ASSERT_TRUE(before.ok()) << before.status().message();
  EXPECT_EQ(*before, first);
  route.Widen({kWhoQuery});
  WaitForTheSecond(route);
  ASSERT_TRUE(route.apart()) << err_.text();
  Result<int64_t> apart = WhoReads(route);
  ASSERT_TRUE(apart.ok()) << apart.status().message();
  EXPECT_NE(*apart, first);
  EXPECT_EQ(Session(*first_), first);
  EXPECT_EQ(Said(), 0u) << err_.text();
}

// Refused at its login, or lost with no other to be had: the reads stay on
// (or come back to) the first, and standard error says so once.
TEST_F(ReadRouteTest, ASecondThatCannotBeHadIsGivenUpOnOnce) {
  for (bool opened_first : {false, true}) {
    SCOPED_TRACE(opened_first ? "lost for good" : "refused at its login");
    Start(opened_first ? "lost" : "refused");
    ReadRoute route(*first_, &err_);
    const int64_t first = Session(*first_);
    if (!opened_first) Lock();
    route.Widen({kWhoQuery});
    WaitForTheSecond(route);
    ASSERT_EQ(route.apart(), opened_first) << err_.text();
    if (opened_first) {
      Result<int64_t> apart = WhoReads(route);
      ASSERT_TRUE(apart.ok()) << apart.status().message();
      Lock();
      ASSERT_TRUE(db_.Exec("KILL CONNECTION " + std::to_string(*apart)));
    }
    // Lost with its connection, or no new one to be had there: each such
    // read may go again, and at most the second time it goes on the first.
    Result<int64_t> after = WhoReads(route);
    for (int again = 0; again < 2 && !after.ok(); ++again) {
      EXPECT_TRUE(ReadMayGoAgain(after.status())) << after.status().message();
      after = WhoReads(route);
    }
    EXPECT_FALSE(route.apart());
    ASSERT_TRUE(after.ok()) << after.status().message();
    EXPECT_EQ(*after, first);
    EXPECT_EQ(Said(), 1u) << err_.text();
    EXPECT_NE(err_.text().find("account is locked"), std::string::npos) << err_.text();
    err_ = RecordingSink();
  }
}

}  // namespace
}  // namespace tavrick::conn
